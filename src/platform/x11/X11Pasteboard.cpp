#include "platform/x11/X11Pasteboard.h"

#include "platform/x11/X11SelectionWorker.h"
#include "support/Clock.h"

#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <atomic>

X11Pasteboard::X11Pasteboard(Clock* clock, Selection selection, QObject* parent)
    : Pasteboard(parent), m_clock(clock), m_selection(selection)
{
    const X11SelectionWorker::Limits limits{kReplyTimeoutMs, kReadTimeoutMs, kMaxFormatBytes, kIncrChunkBytes,
                                            kIncrStallTimeoutMs, kOwnTimeoutMs};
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
            m_targetsReadSignal->cancel();
            Q_EMIT disconnected();
        },
        Qt::QueuedConnection);
    connect(
        m_worker, &X11SelectionWorker::targetsRead, this,
        [this](quint64 generation) {
            m_targetsReadGeneration = std::max(m_targetsReadGeneration, generation);
            m_targetsReadSignal->cancel();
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
    // The last clipboard may be one that only we hold (a restored one, a copied transcript):
    // a clipboard manager keeps it after we are gone.
    if (m_selection == Selection::clipboard)
        handToClipboardManager();
    // Whatever we own goes with our window; a waiting read wakes up and finds nothing.
    const bool ended = runOnWorker([worker = m_worker] { worker->shutdown(); }, kOwnAnswerTimeoutMs);
    m_thread->quit();
    if (!ended || !m_thread->wait(QDeadlineTimer(kOwnAnswerTimeoutMs))) {
        // A stalled X server holds the thread: it is left behind rather than the quit.
        m_thread->setParent(nullptr);
        m_worker = nullptr;
    }
    delete m_worker;
    for (const CancelToken& waiting : std::as_const(m_waitingReads))
        waiting->cancel();
}

bool X11Pasteboard::runOnWorker(std::function<void()> fn, qint64 timeoutMs)
{
    // A semaphore rather than a blocking queued call: the main thread waits a bounded time.
    auto done = std::make_shared<QSemaphore>();
    QMetaObject::invokeMethod(
        m_worker,
        [fn = std::move(fn), done] {
            fn();
            done->release();
        },
        Qt::QueuedConnection);
    return done->tryAcquire(1, int(timeoutMs));
}

bool X11Pasteboard::isDataTarget(const QString& name)
{
    return X11SelectionWorker::isDataTarget(name);
}

qint64 X11Pasteboard::changeCount() const
{
    return m_worker ? m_worker->changeCount() : 0;
}

bool X11Pasteboard::own(const QMap<QString, QByteArray>& formats)
{
    if (!m_connected)
        return setOutcome(QStringLiteral("die Verbindung zum X-Server (Xwayland) ist abgebrochen"));
    // Waited for: the count and the ownership are in place when the call returns, as a caller
    // that reads the count right after its write expects. The X thread never waits for us.
    auto owned = std::make_shared<std::atomic<bool>>(false);
    auto generation = std::make_shared<std::atomic<quint64>>(0);
    const bool answered = runOnWorker(
        [worker = m_worker, formats, owned, generation] {
            owned->store(worker->own(formats));
            generation->store(worker->generation());
        },
        kOwnAnswerTimeoutMs);
    if (!answered)
        return setOutcome(QStringLiteral("der X-Server (Xwayland) antwortet nicht"));
    if (!owned->load())
        return setOutcome(m_connected ? QStringLiteral("der X-Server hat Sprechwerk die Zwischenablage nicht überlassen")
                                      : QStringLiteral("die Verbindung zum X-Server (Xwayland) ist abgebrochen"));
    m_generation = generation->load();
    return setOutcome({});
}

bool X11Pasteboard::setContents(const QMap<QString, QByteArray>& formats)
{
    return own(formats);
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

bool X11Pasteboard::setText(const QString& text)
{
    return own(textFormats(text));
}

bool X11Pasteboard::setSecretText(const QString& text)
{
    QMap<QString, QByteArray> formats = textFormats(text);
    formats.insert(secretHintFormat(), QByteArrayLiteral("secret"));
    return own(formats);
}

bool X11Pasteboard::clear()
{
    return own({});
}

QCoro::Task<bool> X11Pasteboard::waitUntilSeen()
{
    if (!m_bridged)
        co_return true;
    QPointer<X11Pasteboard> self(this);
    Clock* clock = m_clock;
    const qint64 deadline = clock->monotonicMs() + kBridgeTimeoutMs;
    // Writes are numbered by the X thread, so a read of an older write's targets does not
    // count for this one.
    while (self && m_connected && m_targetsReadGeneration < m_generation) {
        const qint64 left = deadline - clock->monotonicMs();
        if (left <= 0)
            co_return false;
        if (m_targetsReadSignal->isCancelled())
            m_targetsReadSignal = makeCancelToken();
        co_await clock->sleep(left, m_targetsReadSignal);
    }
    co_return self && m_connected;
}

bool X11Pasteboard::handToClipboardManager()
{
    if (!m_connected)
        return false;
    auto saved = std::make_shared<std::atomic<bool>>(false);
    const bool answered = runOnWorker([worker = m_worker, saved] { saved->store(worker->handToClipboardManager()); },
                                      kOwnAnswerTimeoutMs);
    return answered && saved->load();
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
