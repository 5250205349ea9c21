#pragma once

#include "output/KeySender.h"
#include "platform/wayland/KeymapPasteKeys.h"
#include "platform/wayland/ModifierWait.h"

#include <QString>
#include <memory>

class Clock;
class WaylandConnection;
struct org_kde_kwin_fake_input;

// The paste chord through KWin's fake-input protocol (org_kde_kwin_fake_input, version 4 for keys).
// KWin hides the global from clients it has not granted it; Plasma grants it to applications
// whose desktop file lists it under X-KDE-Wayland-Interfaces. Keys are evdev codes that KWin
// runs through the user's own keymap, so the keys are looked up in the seat's keymap.
class KwinFakeInputSender final : public KeySender {
    Q_OBJECT
public:
    KwinFakeInputSender(std::shared_ptr<WaylandConnection> connection, Clock* clock, QObject* parent = nullptr);
    ~KwinFakeInputSender() override;

    bool start();
    QString problem() const { return m_problem; }
    // KWin keeps one modifier state for the seat, so a modifier the user still holds would
    // reach the target: with a probe (the kernel input route) the paste waits for it.
    void setModifierProbe(ModifierWait::Probe probe) { m_modifierHeld = std::move(probe); }

    bool isTrusted() override;
    QCoro::Task<std::optional<Failure>> sendPaste(PasteChord chord) override;

private:
    std::shared_ptr<WaylandConnection> m_connection;
    Clock* m_clock;
    org_kde_kwin_fake_input* m_input = nullptr;
    KeymapPasteKeys m_keys;
    ModifierWait::Probe m_modifierHeld;
    QString m_problem;
};
