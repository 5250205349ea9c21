#pragma once

#include "app/PttPhase.h"

#include <QPointer>
#include <QWidget>

class ElidedLabel;
class PushToTalkCoordinator;
class QLabel;
class Spinner;

// The coordinator's status line inside the push-to-talk block: an indicator and a short text
// for the phase, and the last pasted text below it.
class PTTStatusView : public QWidget {
    Q_OBJECT
public:
    explicit PTTStatusView(PushToTalkCoordinator* ptt, QWidget* parent = nullptr);

    // What the indicator shows for a phase: "LogoIcon", "spinner", or the emoji itself.
    static QString indicatorFor(const PttPhase& phase);
    static QString statusTextFor(const PttPhase& phase);

private:
    void updatePhase();
    void updateLastInjected();

    QPointer<PushToTalkCoordinator> m_ptt;
    QLabel* m_logo;
    Spinner* m_spinner;
    QLabel* m_emoji;
    QLabel* m_status;
    ElidedLabel* m_lastInjected;
};
