#include "EngineTest.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QtEndian>
#include <cmath>

namespace EngineTest {

namespace {

bool runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(600'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << ' ' << arguments.join(QLatin1Char(' ')).toStdString() << " failed: "
                      << process.readAll().toStdString() << process.errorString().toStdString();
        return false;
    }
    return true;
}

bool requireProgram(const char* name, const char* package)
{
    if (QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty()) {
        ADD_FAILURE() << name << " fehlt (Paket " << package << "). Bitte scripts/setup ausführen.";
        return false;
    }
    return true;
}

} // namespace

WhisperEngineOptions testOptions()
{
    WhisperEngineOptions options;
    options.hostProgram = hostProgram();
    options.threads = 1;
    options.maxTokens = 24;
    return options;
}

void RealEngineTest::SetUpTestSuite()
{
    s_dir = new QTemporaryDir;
    if (!requireEngine())
        return;
    s_model = makeTestModel(s_dir->filePath(QStringLiteral("tiny-seed1.bin")), 1);
    s_take = makeGermanTake(s_dir->filePath(QStringLiteral("take.wav")),
                            QStringLiteral("Guten Morgen, heute diktiere ich einen kurzen Brief an die Werkstatt."));
}

void RealEngineTest::TearDownTestSuite()
{
    delete s_dir;
    s_dir = nullptr;
}

void RealEngineTest::SetUp()
{
    SprechwerkTest::SetUp();
    ASSERT_TRUE(requireEngine());
    ASSERT_FALSE(s_model.isEmpty()) << "the test model could not be generated";
    ASSERT_FALSE(s_take.isEmpty()) << "the German take could not be made";
}

QString hostProgram()
{
    // Tests run from a subfolder of the build tree, where only the built host is found.
    return WhisperEngine::defaultHostProgram();
}

QString fakeHostScript()
{
    return TestEnv::sourceDir() + QStringLiteral("/tests/tools/fake_engine_host.js");
}

bool requireNode()
{
    return requireProgram("node", "nodejs");
}

bool requireEngine()
{
    if (!QFileInfo(hostProgram()).isExecutable()) {
        ADD_FAILURE() << "Die Sprach-Engine ist nicht gebaut: " << hostProgram().toStdString()
                      << " fehlt. Bitte engine/install.sh (oder scripts/setup) ausführen und neu bauen.";
        return false;
    }
    const QString generator = TestEnv::buildDir() + QStringLiteral("/tests/make_test_model");
    if (!QFileInfo::exists(generator)) {
        ADD_FAILURE() << "Der Modellgenerator fehlt: " << generator.toStdString() << " (Build unvollständig?)";
        return false;
    }
    return true;
}

QString makeTestModel(const QString& path, int seed, const QString& preset, const QString& ftype, const QStringList& extraArguments)
{
    const QString generator = TestEnv::buildDir() + QStringLiteral("/tests/make_test_model");
    if (!runTool(generator, QStringList{QStringLiteral("--out"), path, QStringLiteral("--seed"), QString::number(seed),
                                        QStringLiteral("--preset"), preset, QStringLiteral("--ftype"), ftype}
                                + extraArguments))
        return {};
    return path;
}

QString makeGermanTake(const QString& path, const QString& sentence, double trailingSilence)
{
    if (!requireProgram("espeak-ng", "espeak-ng") || !requireProgram("sox", "sox"))
        return {};
    const QString raw = path + QStringLiteral(".raw.wav");
    if (!runTool(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("de"), sentence, QStringLiteral("-w"), raw}))
        return {};
    const bool converted = runTool(QStringLiteral("sox"), {raw, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"),
                                                           QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"), path,
                                                           QStringLiteral("pad"), QStringLiteral("0.4"),
                                                           QString::number(trailingSilence, 'f', 2)});
    QFile::remove(raw);
    return converted ? path : QString();
}

QString writeToneTake(const QString& path, qint64 sampleCount, std::optional<quint32> dataSizeField)
{
    QByteArray data(sampleCount * 2, Qt::Uninitialized);
    for (qint64 i = 0; i < sampleCount; ++i) {
        const auto sample = qint16(std::lround(3000.0 * std::sin(2.0 * M_PI * 440.0 * double(i) / 16000.0)));
        qToLittleEndian<qint16>(sample, data.data() + 2 * i);
    }
    auto le32 = [](quint32 v) {
        QByteArray b(4, Qt::Uninitialized);
        qToLittleEndian<quint32>(v, b.data());
        return b;
    };
    auto le16 = [](quint16 v) {
        QByteArray b(2, Qt::Uninitialized);
        qToLittleEndian<quint16>(v, b.data());
        return b;
    };
    QByteArray wav = "RIFF" + le32(quint32(36 + data.size())) + "WAVE";
    wav += "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) + le32(32000) + le16(2) + le16(16);
    wav += "data" + le32(dataSizeField.value_or(quint32(data.size()))) + data;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(wav) != wav.size()) {
        ADD_FAILURE() << "cannot write " << path.toStdString();
        return {};
    }
    return path;
}

} // namespace EngineTest
