#include "platform/x11/X11Pasteboard.h"

#include "platform/x11/X11SelectionWorker.h"
#include "support/Clock.h"

#include <QPointer>
#include <QThread>

X11Pasteboard::X11Pasteboard(Clock* clock, Selection selection, QObject* parent) : Pasteboard(parent), m_clock(clock)
{
    const X11SelectionWorker::Limits limits{kReplyTimeoutMs, kReadTimeoutMs, kMaxFormatBytes, kIncrChunkBytes,
                                            kIncrStallTimeoutMs};
    m_worker = new X11SelectionWorker(selection == Selection::clipboard ? QByteArrayLiteral("CLIPBOARD")
                                                                        : QByteArrayLiteral("PRIMARY"),
                                      limits);
    m_thread = new QThread(this);
    m_thread->setObjectName(selection == Selection::clipboard ? QStringLiteral("X11 CLIPBOARD") : QStringLiteral("X11 PRIMARY"));
    m_worker->moveToThread(m_thread);
    connect(m_worker, &X11SelectionWorker::readFinished, this, &X11Pasteboard::readFinished, Qt::QueuedConnection);
    connect(
        m_worker, &X11SelectionWorker::connectionLost, this,
        [this] {
            m_connected = false;
            Q_EMIT disconnected();
        },
        Qt::QueuedConnection);
    m_thread->start();
    QMetaObject::invokeMethod(m_worker, &X11SelectionWorker::start, Qt::BlockingQueuedConnection, &m_connected);
    if (selection == Selection::clipboard && m_connected)
        m_primary = std::make_unique<X11Pasteboard>(clock, Selection::primary);
}

X11Pasteboard::~X11Pasteboard()
{
    m_primary.reset();
    // Whatever we own goes with our window; a waiting read wakes up and finds nothing.
    QMetaObject::invokeMethod(m_worker, &X11SelectionWorker::shutdown, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_worker;
    for (const CancelToken& waiting : std::as_const(m_waitingReads))
        waiting->cancel();
}

bool X11Pasteboard::isDataTarget(const QString& name)
{
    return X11SelectionWorker::isDataTarget(name);
}

qint64 X11Pasteboard::changeCount() const
{
    return m_worker->changeCount();
}

void X11Pasteboard::own(const QMap<QString, QByteArray>& formats)
{
    // Blocking: the count and the ownership are in place when the call returns, as a caller
    // that reads the count right after its write expects. The X thread never waits for us.
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker, formats] { worker->own(formats); }, Qt::BlockingQueuedConnection);
}

void X11Pasteboard::setContents(const QMap<QString, QByteArray>& formats)
{
    own(formats);
}

namespace {
QMap<QString, QByteArray> textFormats(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return {
        {QStringLiteral("text/plain;charset=utf-8"), utf8},
        {QStringLiteral("text/plain"), utf8},
        {QStringLiteral("UTF8_STRING"), utf8},
        // Latin-1 for old clients; characters outside it become "?".
        {QStringLiteral("STRING"), text.toLatin1()},
    };
}
} // namespace

void X11Pasteboard::setText(const QString& text)
{
    own(textFormats(text));
}

void X11Pasteboard::setSecretText(const QString& text)
{
    QMap<QString, QByteArray> formats = textFormats(text);
    formats.insert(secretHintFormat(), QByteArrayLiteral("secret"));
    own(formats);
}

void X11Pasteboard::clear()
{
    own({});
}

QCoro::Task<QMap<QString, QByteArray>> X11Pasteboard::contents()
{
    if (!m_connected)
        co_return QMap<QString, QByteArray>();
    QPointer<X11Pasteboard> self(this);
    Clock* clock = m_clock;
    const quint64 id = ++m_nextReadId;
    CancelToken answered = makeCancelToken();
    m_waitingReads.insert(id, answered);
    QMetaObject::invokeMethod(m_worker, [worker = m_worker, id] { worker->startRead(id); }, Qt::QueuedConnection);
    co_await clock->sleep(kAnswerTimeoutMs, answered);
    if (!self)
        co_return QMap<QString, QByteArray>();
    m_waitingReads.remove(id);
    co_return m_readResults.take(id);
}

void X11Pasteboard::readFinished(quint64 id, const QMap<QString, QByteArray>& formats)
{
    const auto waiting = m_waitingReads.constFind(id);
    if (waiting == m_waitingReads.cend())
        return; // given up on meanwhile
    m_readResults.insert(id, formats);
    (*waiting)->cancel();
}
