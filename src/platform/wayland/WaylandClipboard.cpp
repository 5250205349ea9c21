#include "platform/wayland/WaylandClipboard.h"

#include "platform/qt/ClipboardPasteboard.h"
#include "platform/wayland/DataControlDevice.h"
#include "platform/wayland/WaylandConnection.h"
#include "support/Clock.h"
#include "support/Log.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QSet>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {
const QString kTag = QStringLiteral("Clipboard");

QMap<QString, QByteArray> textFormats(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return {{QStringLiteral("text/plain;charset=utf-8"), utf8}, {QStringLiteral("text/plain"), utf8}};
}
} // namespace

struct WaylandClipboard::Transfer {
    int fd = -1;
    QByteArray data;
    qint64 written = 0;
    QSocketNotifier* notifier = nullptr;
    quint64 timeoutCall = 0;
};

WaylandClipboard::WaylandClipboard(std::shared_ptr<WaylandConnection> connection, std::unique_ptr<DataControlDevice> device,
                                   Clock* clock, QObject* parent)
    : Pasteboard(parent), m_connection(std::move(connection)), m_device(std::move(device)), m_clock(clock)
{
    // A reader that closes its end of the pipe early would otherwise kill the whole process
    // with SIGPIPE on our next write; a failed write is handled where it happens.
    std::signal(SIGPIPE, SIG_IGN);
    m_device->onSelection = [this](bool ours) {
        // Our own writes were counted when they were made, so that a count read right after a
        // write already includes it.
        if (!ours) {
            ++m_changeCount;
            m_own.clear();
        }
    };
    m_device->onSend = [this](const QString& mimeType, int fd) { send(mimeType, fd); };
    m_device->onFinished = [this] {
        m_finished = true;
        Log::write(QStringLiteral("⚠️"), kTag, QStringLiteral("Der Compositor hat die Zwischenablage beendet"));
    };
}

WaylandClipboard::~WaylandClipboard()
{
    for (quint64 id : m_transfers.keys())
        endTransfer(id);
    m_device.reset();
}

QString WaylandClipboard::protocolName() const
{
    return m_device->protocolName();
}

void WaylandClipboard::attachPrimary(std::unique_ptr<DataControlDevice> device)
{
    if (!device)
        return;
    m_primary = std::make_unique<WaylandClipboard>(m_connection, std::move(device), m_clock);
    m_primary->m_isPrimary = true;
}

namespace {
// The pipes of one snapshot. The coroutine owns it, so it outlives a clipboard that goes away
// while the owner is still writing.
struct SnapshotRead {
    struct Pipe {
        QString type;
        int fd = -1;
        QByteArray data;
        bool tooLarge = false;
        std::unique_ptr<QSocketNotifier> notifier;
    };
    std::vector<std::unique_ptr<Pipe>> pipes;
    int open = 0;
    CancelToken allRead = makeCancelToken();

    SnapshotRead() = default;
    SnapshotRead(const SnapshotRead&) = delete;
    SnapshotRead& operator=(const SnapshotRead&) = delete;
    ~SnapshotRead()
    {
        for (auto& pipe : pipes) {
            pipe->notifier.reset();
            if (pipe->fd >= 0)
                close(pipe->fd);
        }
    }

    void add(const QString& type, int fd)
    {
        auto pipe = std::make_unique<Pipe>();
        pipe->type = type;
        pipe->fd = fd;
        pipe->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(pipe->notifier.get(), &QSocketNotifier::activated, pipe->notifier.get(),
                         [this, p = pipe.get()] { drain(*p); });
        pipes.push_back(std::move(pipe));
        ++open;
    }

    // Reads what the pipe holds; at its end (or when it grows too large) the pipe is done. The
    // notifier is only switched off here, as this runs inside its own signal.
    void drain(Pipe& pipe)
    {
        if (pipe.fd < 0)
            return;
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(pipe.fd, buffer, sizeof buffer);
            if (n > 0) {
                if (pipe.data.size() + n > WaylandClipboard::kMaxTypeBytes) {
                    pipe.tooLarge = true;
                    break;
                }
                pipe.data.append(buffer, n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return;
            break; // the end, or the owner went away
        }
        pipe.notifier->setEnabled(false);
        close(pipe.fd);
        pipe.fd = -1;
        if (--open == 0)
            allRead->cancel();
    }
};
} // namespace

QCoro::Task<QMap<QString, QByteArray>> WaylandClipboard::contents()
{
    QMap<QString, QByteArray> formats;
    if (m_device->selectionIsOurs()) {
        // Our own data is at hand; asking the compositor for it would only come back to us.
        // A copy: QCoro 0.8 moves a returned lvalue away, which would empty what we serve.
        co_return QMap<QString, QByteArray>(m_own);
    }
    // The same holds for a copy made in one of our own windows when Qt runs natively on
    // Wayland: Qt hands out its own data directly, exactly as it would send it.
    const QClipboard::Mode qtMode = m_isPrimary ? QClipboard::Selection : QClipboard::Clipboard;
    QClipboard* qtClipboard = QGuiApplication::clipboard();
    const bool qtOwns = m_isPrimary ? qtClipboard->ownsSelection() : qtClipboard->ownsClipboard();
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")) && qtOwns) {
        if (const QMimeData* data = qtClipboard->mimeData(qtMode)) {
            for (const QString& format : data->formats()) {
                if (ClipboardPasteboard::isRealFormat(format))
                    formats.insert(format, data->data(format));
            }
        }
        co_return formats;
    }
    auto read = std::make_shared<SnapshotRead>();
    QSet<QString> asked;
    for (const QString& type : m_device->offeredTypes()) {
        // Every type is kept, hints for clipboard managers too (a password manager's
        // x-kde-passwordManagerHint keeps its secret out of their histories after the restore);
        // only the selection protocol's own names that X11 clients seen through Xwayland list
        // stand for no data of theirs.
        if (Pasteboard::isProtocolTarget(type) || asked.contains(type))
            continue;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            continue;
        if (!m_device->receive(type, fds[1])) {
            close(fds[0]);
            continue;
        }
        asked.insert(type);
        read->add(type, fds[0]);
    }
    // All types are read at once: an owner that serves them one after the other still fills
    // each pipe while we wait on the others. The wait ends when every pipe is read, or after
    // the time-out with what has arrived.
    // Nothing of ours is touched after the wait: we may be gone by then.
    const QString name = m_isPrimary ? QStringLiteral("Auswahl (PRIMARY)") : QStringLiteral("Zwischenablage");
    if (read->open > 0)
        co_await m_clock->sleep(kSnapshotTimeoutMs, read->allRead);
    QStringList skipped;
    for (const auto& pipe : read->pipes) {
        if (pipe->fd >= 0 || pipe->tooLarge)
            skipped << pipe->type;
        else
            formats.insert(pipe->type, pipe->data);
    }
    if (!skipped.isEmpty()) {
        Log::write(QStringLiteral("⚠️"), kTag,
                   QStringLiteral("%1 nur teilweise gesichert; übersprungen: %2").arg(name, skipped.join(QStringLiteral(", "))));
    }
    co_return formats;
}

bool WaylandClipboard::written(bool reachedCompositor)
{
    if (reachedCompositor)
        return setOutcome({});
    if (m_finished)
        return setOutcome(QStringLiteral("der Compositor hat Sprechwerks Zugriff auf die Zwischenablage beendet"));
    return setOutcome(QStringLiteral("die Verbindung zum Wayland-Compositor ist abgebrochen"));
}

bool WaylandClipboard::setContents(const QMap<QString, QByteArray>& formats)
{
    if (formats.isEmpty())
        return clear();
    const bool sent = m_device->setSelection(formats.keys());
    if (sent) {
        m_own = formats;
        ++m_changeCount;
    }
    return written(sent);
}

bool WaylandClipboard::setText(const QString& text)
{
    return setContents(textFormats(text));
}

bool WaylandClipboard::setSecretText(const QString& text)
{
    QMap<QString, QByteArray> formats = textFormats(text);
    formats.insert(secretHintFormat(), QByteArrayLiteral("secret"));
    return setContents(formats);
}

bool WaylandClipboard::clear()
{
    const bool sent = m_device->clearSelection();
    if (sent) {
        m_own.clear();
        ++m_changeCount;
    }
    return written(sent);
}

void WaylandClipboard::send(const QString& mimeType, int fd)
{
    auto it = m_own.constFind(mimeType);
    if (it == m_own.constEnd()) {
        close(fd);
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const quint64 id = ++m_nextTransfer;
    auto* transfer = new Transfer;
    transfer->fd = fd;
    transfer->data = it.value();
    m_transfers.insert(id, transfer);
    continueTransfer(id);
}

void WaylandClipboard::continueTransfer(quint64 id)
{
    Transfer* t = m_transfers.value(id);
    if (!t)
        return;
    while (t->written < t->data.size()) {
        const ssize_t n = write(t->fd, t->data.constData() + t->written, size_t(t->data.size() - t->written));
        if (n > 0) {
            t->written += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            // The pipe is full: go on when the reader has made room, or give up on a reader
            // that has stopped reading.
            if (!t->notifier) {
                t->notifier = new QSocketNotifier(t->fd, QSocketNotifier::Write, this);
                connect(t->notifier, &QSocketNotifier::activated, this, [this, id] { continueTransfer(id); });
                QPointer<WaylandClipboard> self(this);
                t->timeoutCall = m_clock->callAfter(kSendTimeoutMs, [self, id] {
                    if (self)
                        self->endTransfer(id);
                });
            }
            return;
        }
        break; // the reader went away
    }
    endTransfer(id);
}

void WaylandClipboard::endTransfer(quint64 id)
{
    Transfer* t = m_transfers.take(id);
    if (!t)
        return;
    if (t->timeoutCall)
        m_clock->cancelCall(t->timeoutCall);
    delete t->notifier;
    close(t->fd);
    delete t;
}
