// engine/install.sh on a machine that lacks a part it needs: it stops before it fetches or
// builds anything, says in German what is missing, and leaves nothing half-installed. The
// script runs from a copy in a temporary folder, with a PATH of its own that holds only the
// tools each case grants, so the real engine/ is never touched. (A full install takes minutes;
// scripts/setup runs it, and the engine tests run on its result.)

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// What every run needs besides the tools under test: the shell and the utilities the
// script calls, and the assembler and linker that the compilers call through PATH.
const QStringList kBaseTools{QStringLiteral("sh"),       QStringLiteral("grep"),   QStringLiteral("sha256sum"),
                             QStringLiteral("cut"),      QStringLiteral("cat"),    QStringLiteral("head"),
                             QStringLiteral("mktemp"),   QStringLiteral("rm"),     QStringLiteral("dirname"),
                             QStringLiteral("uname"),    QStringLiteral("nproc"),  QStringLiteral("node"),
                             QStringLiteral("npm"),      QStringLiteral("ninja"),  QStringLiteral("as"),
                             QStringLiteral("ld")};

class EngineInstallTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        engineDir = dir.filePath(QStringLiteral("engine"));
        binDir = dir.filePath(QStringLiteral("bin"));
        ASSERT_TRUE(QDir().mkpath(engineDir));
        ASSERT_TRUE(QDir().mkpath(binDir));
        for (const char* name : {"install.sh", "package.json", "package-lock.json"})
            ASSERT_TRUE(QFile::copy(TestEnv::sourceDir() + QStringLiteral("/engine/") + QLatin1String(name),
                                    engineDir + QLatin1Char('/') + QLatin1String(name)));
    }

    // Puts the real program of that name into the run's PATH.
    bool grant(const QString& name)
    {
        const QString real = QStandardPaths::findExecutable(name);
        if (real.isEmpty()) {
            ADD_FAILURE() << name.toStdString() << " fehlt auf dieser Maschine (scripts/setup)";
            return false;
        }
        return QFile::link(QFileInfo(real).canonicalFilePath(), binDir + QLatin1Char('/') + name);
    }

    // Puts a shell script of that name into the run's PATH.
    bool fake(const QString& name, const QByteArray& body)
    {
        QFile file(binDir + QLatin1Char('/') + name);
        if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\n" + body + '\n') < 0)
            return false;
        file.close();
        return file.setPermissions(file.permissions() | QFile::ExeOwner | QFile::ExeUser);
    }

    struct Outcome {
        int exitCode = -1;
        QString errors;
    };

    Outcome install()
    {
        QProcess process;
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), binDir);
        env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        process.setProcessEnvironment(env);
        process.start(binDir + QStringLiteral("/sh"), {engineDir + QStringLiteral("/install.sh")});
        if (!process.waitForFinished(120'000))
            ADD_FAILURE() << "install.sh did not end";
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardError())};
    }

    QTemporaryDir dir;
    QString engineDir;
    QString binDir;
};

TEST_F(EngineInstallTest, aMissingPartStopsTheInstallWithAGermanReasonAndNothingHalfInstalled)
{
    struct Row {
        const char* behaviour;
        QStringList granted;                  // beyond the base tools
        QList<std::pair<QString, QByteArray>> fakes; // name → script body
        QString expected;
    };
    const QString realCxx = QFileInfo(QStandardPaths::findExecutable(QStringLiteral("c++"))).canonicalFilePath();
    const Row rows[] = {
        {"no CMake", {QStringLiteral("cc"), QStringLiteral("c++")}, {}, QStringLiteral("CMake fehlt")},
        {"no C++ compiler", {QStringLiteral("cmake"), QStringLiteral("cc")}, {}, QStringLiteral("Der C++-Compiler 'c++' fehlt")},
        {"a compiler without its headers",
         {QStringLiteral("cmake"), QStringLiteral("cc")},
         {{QStringLiteral("c++"), "echo 'fatal error: thread: No such file or directory' >&2; exit 1"}},
         QStringLiteral("die C++-Header fehlen")},
        {"a compiler without OpenMP",
         {QStringLiteral("cmake"), QStringLiteral("cc")},
         {{QStringLiteral("c++"), "for a; do [ \"$a\" = -fopenmp ] && exit 1; done; exec " + realCxx.toUtf8() + " \"$@\""}},
         QStringLiteral("OpenMP fehlt")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        QDir(binDir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(binDir));
        for (const QString& tool : kBaseTools + row.granted)
            ASSERT_TRUE(grant(tool)) << tool.toStdString();
        for (const auto& [name, body] : row.fakes)
            ASSERT_TRUE(fake(name, body));

        const Outcome outcome = install();
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_TRUE(outcome.errors.contains(QStringLiteral("FEHLER: ")) && outcome.errors.contains(row.expected))
            << outcome.errors.toStdString();
        EXPECT_FALSE(QFileInfo::exists(engineDir + QStringLiteral("/node_modules"))) << "nothing fetched";
        EXPECT_FALSE(QFileInfo::exists(engineDir + QStringLiteral("/whisper"))) << "nothing installed";
    }
}

} // namespace
