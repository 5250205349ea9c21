#include "TestSupport.h"

#include "support/Log.h"
#include "transcription/ModelStore.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>
#include <QSettings>
#include <QStandardPaths>
#include <ostream>

LogCapture::LogCapture()
{
    Log::setSink([this](const QString& line) { m_lines.append(line); });
}

LogCapture::~LogCapture()
{
    Log::setSink({});
}

void SprechwerkTest::SetUp()
{
    TestEnv::resetHome();
}

namespace TestEnv {

QString homeDir()
{
    return qEnvironmentVariable("HOME");
}

void resetHome()
{
    const QString home = homeDir();
    for (const char* sub : {".config", ".cache", ".local/share"}) {
        QDir dir(home + QLatin1Char('/') + QLatin1String(sub));
        dir.removeRecursively();
        QDir().mkpath(dir.path());
    }
    // The recordings folder is created once per process, as in the app; keep it in place.
    QDir().mkpath(home + QStringLiteral("/.cache/de.sprechwerk.Sprechwerk/recordings"));
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Sprechwerk"), QStringLiteral("Sprechwerk")).clear();
}

bool require(const char* variable, const char* what)
{
    if (qEnvironmentVariableIsEmpty(variable)) {
        ADD_FAILURE() << what << " fehlt: " << variable
                      << " ist nicht gesetzt. Diese Tests laufen nur in der Testumgebung (scripts/test).";
        return false;
    }
    return true;
}

void setUserDefault(const QString& key, const QVariant& value)
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Sprechwerk"), QStringLiteral("Sprechwerk"));
    settings.setValue(key, value);
    settings.sync();
}

QString sourceDir()
{
    return QStringLiteral(SPRECHWERK_SOURCE_DIR);
}

QString buildDir()
{
    return QStringLiteral(SPRECHWERK_BUILD_DIR);
}

} // namespace TestEnv

void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

QString TestEnv::writeBusConfig(const QString& configPath, const QString& socketPath, bool anyUser)
{
    QFile config(configPath);
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    config.write(QStringLiteral("<busconfig><type>session</type><listen>unix:path=%1</listen><auth>EXTERNAL</auth>"
                                "<policy context=\"default\">%2<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                     .arg(socketPath, anyUser ? QStringLiteral("<allow user=\"*\"/>") : QString())
                     .toUtf8());
    return configPath;
}

void TestEnv::keepModelDownloadsOnThisMachine()
{
    qputenv(ModelStore::kUrlEnv, kNoDownloadUrl);
}

QStringList TestEnv::downloadsFromOutside(const QStringList& logLines)
{
    // The model store's "downloading <url>" and "resuming download at byte <n>: <url>".
    static const QRegularExpression download(QStringLiteral("\\[ModelStore\\] (?:downloading |resuming download at byte \\d+: )(\\S+)"));
    QStringList outside;
    for (const QString& line : logLines) {
        const QRegularExpressionMatch match = download.match(line);
        if (!match.hasMatch())
            continue;
        const QString host = QUrl(match.captured(1)).host();
        if (host != QLatin1String("localhost") && !QHostAddress(host).isLoopback())
            outside.append(line);
    }
    return outside;
}
