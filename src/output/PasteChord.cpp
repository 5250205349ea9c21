#include "output/PasteChord.h"

#include "support/UserDefaults.h"

namespace {

QStringList classesFromSettings(const QString& key, const QStringList& defaults)
{
    QSettings settings = UserDefaults::settings();
    // The defaults are written out once, so that the user finds the whole list in the settings
    // file and can add a terminal or take one out. A list there (also an empty one) is the list.
    if (!settings.contains(key)) {
        settings.setValue(key, defaults);
        return defaults;
    }
    QStringList classes;
    for (const QString& entry : settings.value(key).toStringList()) {
        const QString trimmed = entry.trimmed();
        if (!trimmed.isEmpty())
            classes.append(trimmed);
    }
    return classes;
}

} // namespace

QList<PasteChords::KeysymEvent> PasteChords::keysymEvents(PasteChord chord)
{
    QList<quint32> keys;
    switch (chord) {
    case PasteChord::ctrlV: keys = {kControlLKeysym, kVKeysym}; break;
    case PasteChord::ctrlShiftV: keys = {kControlLKeysym, kShiftLKeysym, kVKeysym}; break;
    case PasteChord::shiftInsert: keys = {kShiftLKeysym, kInsertKeysym}; break;
    }
    QList<KeysymEvent> events;
    for (quint32 keysym : keys)
        events.append({keysym, true});
    for (qsizetype i = keys.size() - 1; i >= 0; --i)
        events.append({keys[i], false});
    return events;
}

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
        QStringLiteral("Xfce4-terminal"), QStringLiteral("org.gnome.Console"), QStringLiteral("org.gnome.Ptyxis"),
    };
}

QStringList PasteChords::defaultShiftInsertClasses()
{
    return {QStringLiteral("XTerm"), QStringLiteral("URxvt")};
}

QString PasteChords::settingsName(PasteChord chord)
{
    switch (chord) {
    case PasteChord::ctrlV: return QStringLiteral("ctrlV");
    case PasteChord::ctrlShiftV: return QStringLiteral("ctrlShiftV");
    case PasteChord::shiftInsert: return QStringLiteral("shiftInsert");
    }
    return QString();
}

std::optional<PasteChord> PasteChords::fromSettingsName(const QString& name)
{
    for (PasteChord chord : {PasteChord::ctrlV, PasteChord::ctrlShiftV, PasteChord::shiftInsert}) {
        if (settingsName(chord) == name)
            return chord;
    }
    return std::nullopt;
}

PasteChord PasteChords::unknownWindowChord()
{
    // A value the user mistyped in the settings file pastes as most programs expect.
    return fromSettingsName(UserDefaults::settings().value(unknownWindowChordKey()).toString()).value_or(PasteChord::ctrlV);
}

void PasteChords::setUnknownWindowChord(PasteChord chord)
{
    QSettings settings = UserDefaults::settings();
    settings.setValue(unknownWindowChordKey(), settingsName(chord));
}

PasteChord PasteChords::chordForWindowClass(const QString& windowClass)
{
    if (windowClass.isEmpty())
        return unknownWindowChord();
    if (classesFromSettings(shiftInsertClassesKey(), defaultShiftInsertClasses()).contains(windowClass, Qt::CaseInsensitive))
        return PasteChord::shiftInsert;
    if (classesFromSettings(ctrlShiftVClassesKey(), defaultCtrlShiftVClasses()).contains(windowClass, Qt::CaseInsensitive))
        return PasteChord::ctrlShiftV;
    return PasteChord::ctrlV;
}
