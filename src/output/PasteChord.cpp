#include "output/PasteChord.h"

#include "support/UserDefaults.h"

namespace {

QStringList classesFromSettings(const QString& key, const QStringList& defaults)
{
    QSettings settings = UserDefaults::settings();
    // A list the user wrote (also an empty one) replaces the defaults; an absent key keeps them.
    if (!settings.contains(key))
        return defaults;
    QStringList classes;
    for (const QString& entry : settings.value(key).toStringList()) {
        const QString trimmed = entry.trimmed();
        if (!trimmed.isEmpty())
            classes.append(trimmed);
    }
    return classes;
}

} // namespace

QString PasteChords::label(PasteChord chord)
{
    switch (chord) {
    case PasteChord::ctrlV: return QStringLiteral("Strg+V");
    case PasteChord::ctrlShiftV: return QStringLiteral("Strg+Umschalt+V");
    case PasteChord::shiftInsert: return QStringLiteral("Umschalt+Einfg");
    }
    return QString();
}

QStringList PasteChords::defaultCtrlShiftVClasses()
{
    // The X11 class and, where it differs, the Wayland app id of each terminal emulator.
    return {
        QStringLiteral("Gnome-terminal"), QStringLiteral("org.gnome.Terminal"), QStringLiteral("konsole"),
        QStringLiteral("org.kde.konsole"), QStringLiteral("kitty"), QStringLiteral("Alacritty"),
        QStringLiteral("foot"), QStringLiteral("footclient"), QStringLiteral("org.wezfurlong.wezterm"),
        QStringLiteral("Tilix"), QStringLiteral("com.gexperts.Tilix"), QStringLiteral("Terminator"),
        QStringLiteral("Xfce4-terminal"),
    };
}

QStringList PasteChords::defaultShiftInsertClasses()
{
    return {QStringLiteral("XTerm"), QStringLiteral("URxvt")};
}

PasteChord PasteChords::chordForWindowClass(const QString& windowClass)
{
    if (windowClass.isEmpty())
        return PasteChord::ctrlV;
    if (classesFromSettings(shiftInsertClassesKey(), defaultShiftInsertClasses()).contains(windowClass, Qt::CaseInsensitive))
        return PasteChord::shiftInsert;
    if (classesFromSettings(ctrlShiftVClassesKey(), defaultCtrlShiftVClasses()).contains(windowClass, Qt::CaseInsensitive))
        return PasteChord::ctrlShiftV;
    return PasteChord::ctrlV;
}
