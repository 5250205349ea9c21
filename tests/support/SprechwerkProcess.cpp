#include "SprechwerkProcess.h"

#include "TestSupport.h"
#include "WaitUntil.h"

#include <QObject>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/prctl.h>

SprechwerkProcess::SprechwerkProcess(const QProcessEnvironment& env, const QString& program) : m_program(program)
{
    m_process.setProcessEnvironment(env);
    // A test that dies never leaves the program behind.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { m_out += m_process.readAllStandardOutput(); });
    QObject::connect(&m_process, &QProcess::readyReadStandardError, [this] { m_err += m_process.readAllStandardError(); });
}

SprechwerkProcess::~SprechwerkProcess()
{
    stop();
}

QString SprechwerkProcess::builtProgram()
{
    return TestEnv::buildDir() + QStringLiteral("/sprechwerk");
}

void SprechwerkProcess::start(const QStringList& arguments)
{
    m_checked = false;
    m_process.start(m_program, arguments);
}

void SprechwerkProcess::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(kWaitMs);
        }
    }
    checkDownloads();
}

void SprechwerkProcess::killHard()
{
    m_process.kill();
    m_process.waitForFinished(kWaitMs);
    checkDownloads();
}

void SprechwerkProcess::checkDownloads()
{
    if (m_checked)
        return;
    m_checked = true;
    m_out += m_process.readAllStandardOutput();
    const QStringList outside = TestEnv::downloadsFromOutside(lines());
    if (!outside.isEmpty())
        ADD_FAILURE() << "the program fetched its model from outside this machine; a test points it at a generated model "
                         "or a loopback server:\n"
                      << outside.join(QLatin1Char('\n')).toStdString();
}

QStringList SprechwerkProcess::lines() const
{
    return QString::fromUtf8(m_out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

std::string SprechwerkProcess::output() const
{
    return (QString::fromUtf8(m_out) + QStringLiteral("\n--- stderr ---\n") + QString::fromUtf8(m_err)).toStdString();
}

qsizetype SprechwerkProcess::count(const QString& line) const
{
    qsizetype n = 0;
    for (const QString& l : lines())
        n += l.trimmed() == line ? 1 : 0;
    return n;
}

bool SprechwerkProcess::saw(const QString& start) const
{
    for (const QString& line : lines()) {
        if (line.startsWith(start))
            return true;
    }
    return false;
}

bool SprechwerkProcess::waitForLine(const QString& start, int timeoutMs)
{
    return waitForLines({start}, timeoutMs);
}

bool SprechwerkProcess::waitForLines(const QStringList& starts, int timeoutMs)
{
    return waitUntil(
        [&] {
            qsizetype next = 0;
            for (const QString& line : lines()) {
                if (next < starts.size() && line.startsWith(starts[next]))
                    ++next;
            }
            return next == starts.size();
        },
        timeoutMs);
}

bool SprechwerkProcess::waitEnded(int timeoutMs)
{
    return waitUntil([this] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
}
