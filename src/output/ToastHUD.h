#pragma once

#include "app/PushToTalkCoordinator.h"
#include "support/Cancellation.h"

#include <QObject>
#include <QPointer>
#include <QString>

class Clock;

struct ToastContent {
    enum class Kind { recording, transcribing, success, error, playing };
    Kind kind = Kind::transcribing;
    QString text;
    bool operator==(const ToastContent&) const = default;
};

// The floating status toast that mirrors the coordinator. It never takes the focus.
class ToastHUDController : public QObject {
    Q_OBJECT
public:
    ToastHUDController(PushToTalkCoordinator* coordinator, Clock* clock, QObject* parent = nullptr);
    ~ToastHUDController() override;

    void flash(ToastContent::Kind kind, const QString& text, double seconds);

    // What is on screen now; nullopt when the toast is hidden.
    std::optional<ToastContent> visibleContent() const { return m_visible; }

Q_SIGNALS:
    void visibleContentChanged();

private:
    void show(ToastContent::Kind kind, const QString& text);
    void hide();

    QPointer<PushToTalkCoordinator> m_coordinator;
    Clock* m_clock;
    std::optional<ToastContent> m_visible;
};
