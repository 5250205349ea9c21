#pragma once

#include "TestSupport.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// The real program, started by a test: the built sprechwerk, or an installed copy. Its log
// lines are collected while it runs.
//
// A started program loads the speech model like the app, so it must never fetch the real one:
// it inherits the test program's model location (a loopback address the test main sets, see
// TestEnv::keepModelDownloadsOnThisMachine), and when it ends, a log that shows a download from
// anywhere but this machine fails the test all the same.
class SprechwerkProcess {
public:
    static constexpr int kWaitMs = TestEnv::kWaitMs;

    explicit SprechwerkProcess(const QProcessEnvironment& env, const QString& program = builtProgram());
    ~SprechwerkProcess();
    SprechwerkProcess(const SprechwerkProcess&) = delete;
    SprechwerkProcess& operator=(const SprechwerkProcess&) = delete;

    static QString builtProgram();

    void start(const QStringList& arguments = {});
    // Ends the program (SIGTERM, then SIGKILL) and checks its log.
    void stop();
    // SIGKILL: no clean-up of the program's own (bus name, lock, socket).
    void killHard();

    QStringList lines() const;
    // The log and the error output, for a failure message.
    std::string output() const;
    // How many log lines are exactly this one.
    qsizetype count(const QString& line) const;
    // Whether a log line starts with this.
    bool saw(const QString& start) const;
    bool waitForLine(const QString& start, int timeoutMs = kWaitMs);
    // Until the log holds lines starting with these, in this order (others may come between).
    bool waitForLines(const QStringList& starts, int timeoutMs = kWaitMs);
    bool waitEnded(int timeoutMs = kWaitMs);

    bool running() const { return m_process.state() != QProcess::NotRunning; }
    int exitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }
    qint64 pid() const { return m_process.processId(); }

private:
    void checkDownloads();

    QProcess m_process;
    QString m_program;
    QByteArray m_out;
    QByteArray m_err;
    bool m_checked = false;
};
