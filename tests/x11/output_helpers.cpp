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
    waitUntil([this] { return m_windowId != 0 || m_process.state() == QProcess::NotRunning; }, 15000);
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
    waitUntil([&] { return xclip.state() == QProcess::NotRunning; }, 10000);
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
