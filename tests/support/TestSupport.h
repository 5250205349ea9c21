#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <gtest/gtest.h>

// Collects the log lines that the program writes while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const { return m_lines; }
    bool contains(const QString& line) const { return m_lines.contains(line); }
    int count(const QString& line) const { return int(m_lines.count(line)); }
    void clear() { m_lines.clear(); }

private:
    QStringList m_lines;
};

// Base fixture: a fresh, private home for settings, caches and data in every test.
class SprechwerkTest : public ::testing::Test {
protected:
    void SetUp() override;
};

namespace TestEnv {
// The bound of a wait for another process or a real server (a compositor, a window, the X
// server) to do what the test waits for. A safety net only, generous for a loaded 2-core
// machine: a wait ends as soon as its condition holds, so a working test never waits this long.
inline constexpr int kWaitMs = 30000;
// The private home that the test main set up (HOME, XDG_* point into it).
QString homeDir();
// Wipes settings, caches and data between tests.
void resetHome();
// Fails the test with a clear message when the environment variable is missing; tests that
// need the X server, the sound server or the engine host use this instead of skipping.
bool require(const char* variable, const char* what);
// The source tree, for fixtures.
QString sourceDir();
QString buildDir();
// Writes the configuration of a session bus of a test's own, listening on socketPath, and
// returns the file's path. It has no service folders, so nothing is started on demand and left
// behind; anyone may own any name. With anyUser, clients of other users (a compositor run
// unprivileged) may connect too.
QString writeBusConfig(const QString& configPath, const QString& socketPath, bool anyUser = false);

// No test reaches outside this machine for the speech model. The test main points the model's
// download address at a loopback port where nothing listens, in the environment that every
// process a test starts inherits; a test that sets its own model file or loopback server
// afterwards puts this back with keepModelDownloadsOnThisMachine() instead of unsetting it.
inline constexpr const char* kNoDownloadUrl = "http://127.0.0.1:9/no-download-in-tests";
void keepModelDownloadsOnThisMachine();
// The lines of a program's log that show a model download from anywhere but this machine.
QStringList downloadsFromOutside(const QStringList& logLines);
// Stores a setting where the app (also one this test starts as a process) reads it.
void setUserDefault(const QString& key, const QVariant& value);
} // namespace TestEnv

void PrintTo(const QString& s, std::ostream* os);
