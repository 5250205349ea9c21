#pragma once

#include <QList>
#include <QString>

// The push-to-talk key: one modifier, each side separately, or Fn.
enum class HotkeyChoice { rightOption, leftOption, rightCommand, leftCommand, rightShift, leftShift, rightControl, leftControl, fn };

namespace HotkeyChoices {
QList<HotkeyChoice> allCases();
QString rawValue(HotkeyChoice choice);
QString label(HotkeyChoice choice);
QString shortText(HotkeyChoice choice);
// Linux evdev key code.
int keyCode(HotkeyChoice choice);
HotkeyChoice load();
void save(HotkeyChoice choice);
} // namespace HotkeyChoices
