#include "hotkey/HotkeyChoice.h"

#include "support/UserDefaults.h"

namespace {
struct Row {
    HotkeyChoice choice;
    const char* raw;
    const char* label;
    const char* shortText;
    int evdev;
};
const Row kRows[] = {
    {HotkeyChoice::rightOption, "rightOption", "Rechte Alt-Taste (AltGr)", "Alt rechts", 100},
    {HotkeyChoice::leftOption, "leftOption", "Linke Alt-Taste", "Alt links", 56},
    {HotkeyChoice::rightCommand, "rightCommand", "Rechte Super-Taste", "Super rechts", 126},
    {HotkeyChoice::leftCommand, "leftCommand", "Linke Super-Taste", "Super links", 125},
    {HotkeyChoice::rightShift, "rightShift", "Rechte ⇧ Umschalttaste", "⇧ rechts", 54},
    {HotkeyChoice::leftShift, "leftShift", "Linke ⇧ Umschalttaste", "⇧ links", 42},
    {HotkeyChoice::rightControl, "rightControl", "Rechte Strg-Taste", "Strg rechts", 97},
    {HotkeyChoice::leftControl, "leftControl", "Linke Strg-Taste", "Strg links", 29},
    {HotkeyChoice::fn, "fn", "Fn / 🌐", "Fn", 464},
};
const Row& row(HotkeyChoice c)
{
    return kRows[int(c)];
}
const QString kKey = QStringLiteral("SprechwerkHotkeyChoice");
} // namespace

namespace HotkeyChoices {
QList<HotkeyChoice> allCases()
{
    QList<HotkeyChoice> all;
    for (const Row& r : kRows)
        all.append(r.choice);
    return all;
}
QString rawValue(HotkeyChoice c) { return QString::fromUtf8(row(c).raw); }
QString label(HotkeyChoice c) { return QString::fromUtf8(row(c).label); }
QString shortText(HotkeyChoice c) { return QString::fromUtf8(row(c).shortText); }
int keyCode(HotkeyChoice c) { return row(c).evdev; }

HotkeyChoice load()
{
    const QString stored = UserDefaults::settings().value(kKey).toString();
    for (const Row& r : kRows) {
        if (stored == QLatin1String(r.raw))
            return r.choice;
    }
    return HotkeyChoice::rightOption;
}

void save(HotkeyChoice c)
{
    UserDefaults::write(kKey, rawValue(c));
}
} // namespace HotkeyChoices
