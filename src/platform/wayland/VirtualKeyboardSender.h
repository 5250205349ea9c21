#pragma once

#include "output/KeySender.h"
#include "platform/wayland/KeymapPasteKeys.h"
#include "platform/wayland/ModifierWait.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

class Clock;
class WaylandConnection;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

// The paste chord through a virtual keyboard of the wlroots compositors (zwp_virtual_keyboard_v1). It
// is created once and carries the seat's own keymap, so that the focused client, which gets
// the keymap of whichever keyboard typed last, keeps the user's layout.
class VirtualKeyboardSender final : public KeySender {
    Q_OBJECT
public:
    VirtualKeyboardSender(std::shared_ptr<WaylandConnection> connection, Clock* clock, QObject* parent = nullptr);
    ~VirtualKeyboardSender() override;

    // Creates the keyboard; false with a German reason when the compositor offers none or the
    // keymap has no Ctrl or V.
    bool start();
    QString problem() const { return m_problem; }
    // Without a probe there is no wait, which is safe here: the compositor gives the target
    // the modifier state of the keyboard that sent the keys, which is exactly Ctrl.
    void setModifierProbe(ModifierWait::Probe probe) { m_modifierHeld = std::move(probe); }

    bool isTrusted() override;
    QCoro::Task<std::optional<Failure>> sendPaste(PasteChord chord) override;

private:
    bool uploadKeymap(const QByteArray& keymap);

    std::shared_ptr<WaylandConnection> m_connection;
    Clock* m_clock;
    zwp_virtual_keyboard_manager_v1* m_manager = nullptr;
    zwp_virtual_keyboard_v1* m_keyboard = nullptr;
    QByteArray m_uploadedKeymap;
    KeymapPasteKeys m_keys;
    ModifierWait::Probe m_modifierHeld;
    QString m_problem;
};
