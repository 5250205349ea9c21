#pragma once

#include "output/KeySender.h"
#include "platform/wayland/KeymapPasteKeys.h"
#include "platform/wayland/ModifierWait.h"

#include <QString>
#include <memory>

class Clock;
class UinputControl;

// The paste chord through a virtual keyboard of our own in the kernel (/dev/uinput): works under
// every compositor, as the compositor reads the device like any plugged-in keyboard. The device
// is created once, when the route is chosen, and lives as long as the sender: a device created
// per paste would lose its first keys while the compositor is still finding it.
//
// uinput speaks in key codes, not in characters: the compositor runs them through the seat's
// layout. Where the seat's keymap is known (setKeys, from our Wayland connection) the keys are
// looked up there; otherwise the positions of a standard layout are used, and on a layout
// that has no V on the V key (Dvorak) that chord is not Strg+V.
class UinputKeySender final : public KeySender {
    Q_OBJECT
public:
    // The name of our device. The kernel input key route skips devices named so, so that our
    // own Strg+V is never taken for a push-to-talk Strg.
    static QString deviceName();
    // Ctrl, Shift, V and Insert where a standard (US, German) layout has them.
    static KeymapPasteKeys standardKeys();

    UinputKeySender(QString path, Clock* clock, std::unique_ptr<UinputControl> control, QObject* parent = nullptr);
    ~UinputKeySender() override;

    // Before start: the keys as the seat's keymap places them.
    void setKeys(const KeymapPasteKeys& keys) { m_keys = keys; }
    // Creates the device. False, with a German reason that says what enables the route.
    bool start();
    QString problem() const { return m_problem; }
    // The kernel merges our keys with the user's held modifiers in the compositor's seat state:
    // with a probe (the kernel input route) the paste waits for them to be released.
    void setModifierProbe(ModifierWait::Probe probe) { m_modifierHeld = std::move(probe); }

    bool isTrusted() override { return m_fd >= 0; }
    QCoro::Task<std::optional<Failure>> sendPaste(PasteChord chord) override;

private:
    // 0, or the errno of the failed write.
    int writeKey(quint32 code, int value);
    void closeDevice();

    QString m_path;
    Clock* m_clock;
    std::unique_ptr<UinputControl> m_control;
    KeymapPasteKeys m_keys;
    ModifierWait::Probe m_modifierHeld;
    int m_fd = -1;
    bool m_created = false;
    QString m_problem;
};
