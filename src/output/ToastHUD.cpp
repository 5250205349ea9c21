#include "output/ToastHUD.h"

#include "support/Clock.h"

ToastHUDController::ToastHUDController(PushToTalkCoordinator* coordinator, Clock* clock, QObject* parent)
    : QObject(parent), m_coordinator(coordinator), m_clock(clock)
{
}

ToastHUDController::~ToastHUDController() = default;

void ToastHUDController::flash(ToastContent::Kind kind, const QString& text, double seconds)
{
    show(kind, text);
}

void ToastHUDController::show(ToastContent::Kind kind, const QString& text)
{
    m_visible = ToastContent{kind, text};
    Q_EMIT visibleContentChanged();
}

void ToastHUDController::hide()
{
    m_visible.reset();
    Q_EMIT visibleContentChanged();
}
