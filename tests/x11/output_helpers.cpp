#include "output_helpers.h"

#include "TestSupport.h"


TargetWindow::TargetWindow(const QString& title, const QString& geometry)
{
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readOutput(); });
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args{QStringLiteral("--title"), title};
    if (!geometry.isEmpty())
        args << QStringLiteral("--geometry") << geometry;
    m_process.start(TestEnv::buildDir() + QStringLiteral("/tests/x11_target_window"), args);
    waitUntil([this] { return m_windowId != 0 || m_process.state() == QProcess::NotRunning; }, TestEnv::kWaitMs);
}

TargetWindow::~TargetWindow()
{
    kill();
}

void TargetWindow::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(3000);
}

void TargetWindow::readOutput()
{
    m_pending.append(m_process.readAllStandardOutput());
    int newline;
    while ((newline = m_pending.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(m_pending.left(newline));
        m_pending.remove(0, newline + 1);
        m_lines.append(line);
        if (line.startsWith(QLatin1String("READY "))) {
            const QStringList parts = line.split(QLatin1Char(' '));
            m_windowId = parts.value(1).toULongLong();
            m_pid = parts.value(2).toLongLong();
        }
    }
}

void TargetWindow::send(const QString& command)
{
    m_process.write((command + QLatin1Char('\n')).toUtf8());
}

bool TargetWindow::waitForLine(const QString& line, int timeoutMs)
{
    return waitUntil([&] { return m_lines.contains(line); }, timeoutMs);
}

namespace {
QByteArray xclipOutput(const QString& target)
{
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                          QStringLiteral("-t"), target});
    // Our own process may own the clipboard: the loop keeps running so it can answer.
    waitUntil([&] { return xclip.state() == QProcess::NotRunning; }, TestEnv::kWaitMs);
    return xclip.readAllStandardOutput();
}
} // namespace

QMap<QString, QByteArray> readClipboardWithXclip()
{
    QMap<QString, QByteArray> formats;
    const QList<QByteArray> targets = xclipOutput(QStringLiteral("TARGETS")).split('\n');
    for (const QByteArray& target : targets) {
        const QString name = QString::fromLatin1(target.trimmed());
        if (name.contains(QLatin1Char('/')))
            formats.insert(name, xclipOutput(name));
    }
    return formats;
}

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

QByteArray readSelectionWithXclip(const QString& selection, const QString& target)
{
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), selection,
                                          QStringLiteral("-t"), target});
    // Our own process may own the selection: the loop keeps running so it can answer.
    waitUntil([&] { return xclip.state() == QProcess::NotRunning; }, TestEnv::kWaitMs);
    return xclip.readAllStandardOutput();
}

QMap<QString, QByteArray> mimeFormatsOnly(const QMap<QString, QByteArray>& formats)
{
    QMap<QString, QByteArray> mime;
    for (auto it = formats.cbegin(); it != formats.cend(); ++it) {
        if (it.key().contains(QLatin1Char('/')))
            mime.insert(it.key(), it.value());
    }
    return mime;
}

namespace {
QString scratchFile(const QString& stem)
{
    const QString dir = TestEnv::homeDir() + QStringLiteral("/scratch");
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + stem + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces);
}
} // namespace

XclipOwner::XclipOwner(const QString& selection, const QString& target, const QByteArray& bytes)
    : m_selection(selection), m_target(target), m_bytes(bytes), m_file(scratchFile(QStringLiteral("xclip-in")))
{
    QFile file(m_file);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
    file.close();
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-i"), QStringLiteral("-selection"),
                                             selection, QStringLiteral("-t"), target, m_file});
    waitUntil([this] { return owns() || !running(); }, TestEnv::kWaitMs);
}

XclipOwner::~XclipOwner()
{
    if (running()) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    QFile::remove(m_file);
}

bool XclipOwner::owns() const
{
    // (Not by reading the data back: xclip -o turns UTF-16 HTML into UTF-8 as it prints it.)
    return running() && readSelectionWithXclip(m_selection, QStringLiteral("TARGETS")).split('\n').contains(m_target.toLatin1());
}

XtermWindow::XtermWindow() : m_dir(scratchFile(QStringLiteral("xterm")))
{
    QDir().mkpath(m_dir);
    // The shell reports the window (xterm puts it into WINDOWID), then hands every byte the
    // terminal delivers, without waiting for a line end, to a file (and echoes it, so that a
    // screenshot shows it).
    const QString script = QStringLiteral("echo \"$WINDOWID\" > \"$1/id\"; stty -icanon; exec cat > \"$1/in\"");
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral("xterm"), {QStringLiteral("-u8"), QStringLiteral("-title"), QStringLiteral("Terminal"),
                                              QStringLiteral("-geometry"), QStringLiteral("80x10+40+40"), QStringLiteral("-e"),
                                              QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh"), m_dir});
    waitUntil(
        [this] {
            QFile id(m_dir + QStringLiteral("/id"));
            if (id.open(QIODevice::ReadOnly))
                m_windowId = id.readAll().trimmed().toULongLong();
            return m_windowId != 0 || m_process.state() == QProcess::NotRunning;
        },
        TestEnv::kWaitMs);
}

XtermWindow::~XtermWindow()
{
    kill();
    QDir(m_dir).removeRecursively();
}

void XtermWindow::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(3000);
}

QByteArray XtermWindow::received() const
{
    QFile in(m_dir + QStringLiteral("/in"));
    if (!in.open(QIODevice::ReadOnly))
        return QByteArray();
    return in.readAll();
}

bool setKeyboardLayout(const QString& layout)
{
    return QProcess::execute(QStringLiteral("setxkbmap"), {QStringLiteral("-layout"), layout}) == 0;
}

QString keymapDump()
{
    QProcess xmodmap;
    xmodmap.start(QStringLiteral("xmodmap"), {QStringLiteral("-pke")});
    xmodmap.waitForFinished(10000);
    return QString::fromLatin1(xmodmap.readAllStandardOutput());
}
