#include "output/TextInjector.h"

#include "output/KeySender.h"
#include "output/Pasteboard.h"
#include "output/Workspace.h"
#include "support/Clock.h"

#include <QPointer>

QString TextInjector::InjectError::description() const
{
    if (kind == Kind::cancelled)
        return QStringLiteral("Einfügen abgebrochen.");
    return QStringLiteral("Tasten senden nicht erlaubt. Sprechwerk braucht die Berechtigung, Tastendrücke zu senden "
                          "(siehe Hilfe → Berechtigungen); danach App neu starten.");
}

TextInjector::TextInjector(Pasteboard* pasteboard, KeySender* keys, Workspace* workspace, Clock* clock, QObject* parent)
    : QObject(parent), m_pasteboard(pasteboard), m_keys(keys), m_workspace(workspace), m_clock(clock)
{
}

QCoro::Task<std::optional<TextInjector::InjectError>> TextInjector::inject(QString text, std::optional<RunningApp> target,
                                                                           CancelToken cancel)
{
    if (!m_keys->isTrusted()) {
        m_keys->requestTrust();
        co_return InjectError{InjectError::Kind::accessibilityDenied};
    }
    m_pasteboard->setText(text);
    if (target && !m_workspace->isTerminated(*target))
        m_workspace->activate(*target);
    else
        m_workspace->hideOwnApplication();
    QPointer<TextInjector> self(this);
    const bool elapsed = co_await m_clock->sleep(120, cancel);
    if (!elapsed)
        co_return InjectError{InjectError::Kind::cancelled};
    if (!self)
        co_return std::nullopt;
    co_await m_keys->sendPaste();
    co_return std::nullopt;
}

void TextInjector::copyToPasteboard(const QString& text)
{
    m_pasteboard->setText(text);
}
