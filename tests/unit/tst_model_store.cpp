#include "TestSupport.h"

#include "VirtualClock.h"

#include "app/SprechwerkApp.h"
#include "support/UserDefaults.h"
#include "transcription/ModelStatus.h"
#include "transcription/ModelStore.h"
#include "transcription/Transcriber.h"
#include "ui/MainWindow.h"
#include "transcription/WhisperEngineFactory.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <QTcpServer>
#include <QTcpSocket>
#include <qcoro/qcorotask.h>

#include <csignal>
#include <sys/resource.h>

namespace {

// A loopback HTTP/1.1 server for one file. It honours "Range: bytes=N-" with 206 answers and can
// be told to break a transfer off, to ignore ranges or to answer 404.
class BlobServer : public QObject {
public:
    explicit BlobServer(QByteArray blob) : m_blob(std::move(blob))
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        });
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1/models").arg(m_server.serverPort()); }
    QUrl url(const QString& file) const { return QUrl(baseUrl() + QLatin1Char('/') + file); }
    void close() { m_server.close(); }

    QStringList ranges;              // the Range header of each request, "" when there was none
    QStringList paths;               // the path of each request
    QList<qint64> cutAfter;          // per request in order: body bytes sent before the connection drops
    bool ignoreRange = false;
    bool notFound = false;

private:
    void serve(QTcpSocket* socket)
    {
        QByteArray& pending = m_pending[socket];
        pending += socket->readAll();
        const qsizetype headerEnd = pending.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        const QList<QByteArray> lines = pending.left(headerEnd).split('\n');
        m_pending.remove(socket);
        paths.append(QString::fromLatin1(lines.first().split(' ').value(1)));
        qint64 from = 0;
        QString range;
        for (const QByteArray& raw : lines) {
            const QByteArray line = raw.trimmed();
            if (line.toLower().startsWith("range:")) {
                range = QString::fromLatin1(line.mid(6).trimmed());
                from = line.mid(line.indexOf('=') + 1).split('-').first().toLongLong();
            }
        }
        ranges.append(range);
        const qint64 cut = cutAfter.isEmpty() ? -1 : cutAfter.takeFirst();

        QByteArray head;
        QByteArray body;
        if (notFound) {
            body = "nicht da";
            head = "HTTP/1.1 404 Not Found\r\n";
        } else if (!range.isEmpty() && !ignoreRange) {
            body = m_blob.mid(from);
            head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + QByteArray::number(from) + '-'
                   + QByteArray::number(m_blob.size() - 1) + '/' + QByteArray::number(m_blob.size()) + "\r\n";
        } else {
            body = m_blob;
            head = "HTTP/1.1 200 OK\r\n";
        }
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
        socket->write(head);
        socket->write(cut >= 0 ? body.left(cut) : body);
        socket->disconnectFromHost();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    QByteArray m_blob;
    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_pending;
};

QByteArray randomBlob(qsizetype size)
{
    QByteArray blob(size, Qt::Uninitialized);
    QRandomGenerator generator(42);
    for (qsizetype i = 0; i < size; ++i)
        blob[i] = char(generator.generate() & 0xFF);
    return blob;
}

QByteArray sha256Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QCoro::Task<> collect(QCoro::Task<Result<QString>> task, std::optional<Result<QString>>& out)
{
    out.emplace(co_await std::move(task));
}

QCoro::Task<> collect(QCoro::Task<Result<std::shared_ptr<SpeechEngine>>> task,
                    std::optional<Result<std::shared_ptr<SpeechEngine>>>& out)
{
    out.emplace(co_await std::move(task));
}

// Runs the event loop until the task is done (Result has no empty state for QCoro::waitFor).
template<typename T>
T wait(QCoro::Task<T> task)
{
    std::optional<T> out;
    QCoro::waitFor(collect(std::move(task), out));
    return std::move(*out);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// The cases see the store's own defaults; afterwards the test main's loopback address is back.
void clearOverrides()
{
    for (const char* name : {ModelStore::kFileEnv, ModelStore::kUrlEnv, ModelStore::kSha256Env, ModelStore::kSizeEnv})
        qunsetenv(name);
}

class OverridesCleared : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        clearOverrides();
    }
    void TearDown() override
    {
        clearOverrides();
        TestEnv::keepModelDownloadsOnThisMachine();
    }
};

class ModelStoreTest : public OverridesCleared {
protected:

    static constexpr qsizetype kBlobSize = 3 * 1024 * 1024 + 17;

    ModelStore::Source source(const QByteArray& expected) const
    {
        ModelStore::Source s;
        s.fileName = QStringLiteral("test-model.bin");
        s.url = server.url(s.fileName);
        s.size = expected.size();
        s.sha256 = sha256Hex(expected);
        return s;
    }

    QString target() const { return ModelStore::modelsDirectory() + QStringLiteral("/test-model.bin"); }
    QString part() const { return target() + QStringLiteral(".part"); }

    QByteArray blob = randomBlob(kBlobSize);
    BlobServer server{blob};
    ModelStore store;
};

TEST_F(ModelStoreTest, fullDownloadIsVerifiedRenamedAndReportsProgress)
{
    QSignalSpy progress(&store, &ModelStore::progressChanged);
    QSignalSpy downloading(&store, &ModelStore::downloadingChanged);
    const Result<QString> path = wait(store.ensure(source(blob)));
    ASSERT_TRUE(path.ok()) << path.error().fullDescription.toStdString();
    EXPECT_EQ(path.value(), target());
    EXPECT_EQ(readFile(target()), blob);
    EXPECT_FALSE(QFile::exists(part()));
    EXPECT_EQ(server.ranges, QStringList({""}));
    EXPECT_EQ(server.paths, QStringList({"/models/test-model.bin"}));

    ASSERT_GE(progress.count(), 3); // the start, steps in between, the end
    EXPECT_EQ(progress.first().at(0).toLongLong(), 0);
    EXPECT_EQ(progress.last().at(0).toLongLong(), blob.size());
    EXPECT_EQ(progress.last().at(1).toLongLong(), blob.size());
    qint64 previous = -1;
    for (const QList<QVariant>& step : progress) {
        EXPECT_GE(step.at(0).toLongLong(), previous);
        previous = step.at(0).toLongLong();
    }
    EXPECT_EQ(store.progressText(), QStringLiteral("lade Sprachmodell … 100\u00a0%"));
    ASSERT_EQ(downloading.count(), 2);
    EXPECT_TRUE(downloading.at(0).at(0).toBool());
    EXPECT_FALSE(downloading.at(1).at(0).toBool());

    // A verified file is used from then on without asking the server again.
    ASSERT_TRUE(wait(store.ensure(source(blob))).ok());
    EXPECT_EQ(server.ranges.size(), 1);
}

TEST_F(ModelStoreTest, interruptedDownloadResumesWithARangeRequest)
{
    server.cutAfter = {1000000, 500000};
    const Result<QString> path = wait(store.ensure(source(blob)));
    ASSERT_TRUE(path.ok()) << path.error().fullDescription.toStdString();
    EXPECT_EQ(readFile(target()), blob);
    // Normally "", "bytes=1000000-", "bytes=1500000-". Under load the loopback connection can be
    // torn down before the client has read anything, and Qt then quietly sends the first request
    // again; what must hold is that the download goes on from the part file with a Range request.
    ASSERT_GE(server.ranges.size(), 3);
    EXPECT_LE(server.ranges.size(), 4);
    EXPECT_TRUE(server.ranges.first().isEmpty());
    EXPECT_TRUE(server.ranges.contains(QStringLiteral("bytes=1000000-")));
    EXPECT_TRUE(server.ranges.last().startsWith(QStringLiteral("bytes=")));
}

TEST_F(ModelStoreTest, partFileOfAnEarlierRunIsContinuedAndRestartedWhenTheServerIgnoresRanges)
{
    writeFile(part(), blob.left(777777));
    ASSERT_TRUE(wait(store.ensure(source(blob))).ok());
    EXPECT_EQ(server.ranges, QStringList({"bytes=777777-"}));
    EXPECT_EQ(readFile(target()), blob);

    QFile::remove(target());
    QFile::remove(target() + QStringLiteral(".sha256"));
    writeFile(part(), blob.left(4096));
    server.ignoreRange = true;
    ASSERT_TRUE(wait(store.ensure(source(blob))).ok());
    EXPECT_EQ(readFile(target()), blob);
}

// Files of this process may not grow past the given size while it lives, as on a disk that is
// full there; a write beyond fails (EFBIG) instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_before);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = m_before;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_before);
        std::signal(SIGXFSZ, m_handler);
    }

private:
    rlimit m_before{};
    void (*m_handler)(int) = nullptr;
};

TEST_F(ModelStoreTest, aDiskThatFillsUpAtTheLastBytesIsNamedAndThePartFileKept)
{
    // The last 100 bytes of a resumed download sit in the file's buffer until it is closed: the
    // disk can only refuse them then, which must not pass for a connection that ended early.
    const qint64 have = blob.size() - 100;
    writeFile(part(), blob.left(have));
    std::optional<Result<QString>> path;
    {
        const FileSizeLimit full{rlim_t(have)};
        path.emplace(wait(store.ensure(source(blob))));
    }
    EXPECT_EQ(server.ranges, QStringList({QStringLiteral("bytes=%1-").arg(have)}));
    ASSERT_FALSE(path->ok());
    EXPECT_EQ(path->error().localizedDescription,
              QStringLiteral("Sprachmodell konnte nicht geladen werden: Die Datei „%1“ konnte nicht geschrieben werden – "
                             "ist der Datenträger voll?")
                  .arg(part()));
    EXPECT_FALSE(QFile::exists(target()));
    EXPECT_EQ(readFile(part()), blob.left(have)) << "kept, to go on from there once there is room";

    // With room again the download goes on from the part file.
    ASSERT_TRUE(wait(store.ensure(source(blob))).ok());
    EXPECT_EQ(readFile(target()), blob);
}

TEST_F(ModelStoreTest, askersDuringADownloadShareIt)
{
    QCoro::Task<Result<QString>> first = store.ensure(source(blob));
    QCoro::Task<Result<QString>> second = store.ensure(source(blob));
    EXPECT_TRUE(store.isDownloading());
    const Result<QString> a = wait(std::move(first));
    const Result<QString> b = wait(std::move(second));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value(), b.value());
    EXPECT_EQ(server.ranges.size(), 1);
}

TEST_F(ModelStoreTest, wrongChecksumDeletesThePartFileAndSaysSoInGerman)
{
    QByteArray other = blob;
    other[12345] = char(other[12345] ^ 0x01);
    const Result<QString> path = wait(store.ensure(source(other)));
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().localizedDescription,
              QStringLiteral("Sprachmodell konnte nicht geladen werden: Die heruntergeladene Datei ist beschädigt "
                             "(Größe oder Prüfsumme stimmt nicht). Sie wurde gelöscht; bitte erneut versuchen."));
    EXPECT_TRUE(path.error().fullDescription.contains(QString::fromLatin1(sha256Hex(blob))));
    EXPECT_FALSE(QFile::exists(part()));
    EXPECT_FALSE(QFile::exists(target()));
    EXPECT_FALSE(store.isDownloading());
}

TEST_F(ModelStoreTest, serverSendingMoreThanThePinnedSizeIsStoppedAndDeleted)
{
    const QByteArray shorter = blob.left(blob.size() - 100);
    const Result<QString> path = wait(store.ensure(source(shorter)));
    ASSERT_FALSE(path.ok());
    EXPECT_TRUE(path.error().localizedDescription.contains(QStringLiteral("beschädigt")));
    EXPECT_FALSE(QFile::exists(part()));
}

struct FailureRow {
    const char* name;
    std::function<void(BlobServer&)> arrange;
    QString reason;
};

TEST_F(ModelStoreTest, serverFailuresGiveAGermanMessageAndLeaveNoModel)
{
    const QList<FailureRow> rows = {
        {"server gone", [](BlobServer& s) { s.close(); }, "Der Server lehnt die Verbindung ab."},
        {"file missing on the server", [](BlobServer& s) { s.notFound = true; },
         "Die Datei gibt es auf dem Server nicht (HTTP 404)."},
        {"connection drops before any data", [](BlobServer& s) { s.cutAfter = {0}; },
         "Der Server hat die Verbindung vorzeitig beendet."},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        TestEnv::resetHome();
        BlobServer s(blob);
        ModelStore fresh;
        ModelStore::Source src = source(blob);
        src.url = s.url(src.fileName);
        row.arrange(s);
        LogCapture log;
        const Result<QString> path = wait(fresh.ensure(src));
        ASSERT_FALSE(path.ok());
        EXPECT_EQ(path.error().localizedDescription, QStringLiteral("Sprachmodell konnte nicht geladen werden: ") + row.reason);
        EXPECT_FALSE(QFile::exists(target()));
        // An attempt that delivered nothing is not repeated (Qt itself may resend a request
        // whose connection closed before the answer, which the server then sees twice).
        EXPECT_EQ(log.lines().filter(QStringLiteral("[ModelStore] downloading")).size(), 1);
        EXPECT_TRUE(log.lines().filter(QStringLiteral("resuming")).isEmpty());
    }
}

struct PresentRow {
    const char* name;
    QByteArray present;
    bool fetched;
};

TEST_F(ModelStoreTest, presentFileIsUsedOnlyWithTheRightSizeAndChecksum)
{
    QByteArray corrupt = blob;
    corrupt[0] = char(corrupt[0] ^ 0xFF);
    const QList<PresentRow> rows = {
        {"intact file placed by hand: hashed once, not fetched", blob, false},
        {"truncated file is fetched again", blob.left(1000), true},
        {"corrupt file of the right size is fetched again", corrupt, true},
        {"empty file is fetched again", QByteArray(), true},
    };
    for (const PresentRow& row : rows) {
        SCOPED_TRACE(row.name);
        TestEnv::resetHome();
        server.ranges.clear();
        writeFile(target(), row.present);
        const Result<QString> path = wait(store.ensure(source(blob)));
        ASSERT_TRUE(path.ok()) << path.error().fullDescription.toStdString();
        EXPECT_EQ(readFile(target()), blob);
        EXPECT_EQ(server.ranges.size(), row.fetched ? 1 : 0);
    }
}

class ModelOverrideTest : public OverridesCleared {};

TEST_F(ModelOverrideTest, pinnedModelComesFromTheWhisperRepository)
{
    const Result<ModelStore::Source> s = ModelStore::resolve(QStringLiteral("large-v3-turbo"));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value().url.toString(),
              QStringLiteral("https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q8_0.bin"));
    EXPECT_EQ(s.value().size, 874188075);
    EXPECT_TRUE(ModelStore::modelsDirectory().endsWith(QStringLiteral("/.local/share/de.sprechwerk.Sprechwerk/models")));
    EXPECT_FALSE(ModelStore::resolve(QStringLiteral("tiny")).ok());
}

TEST_F(ModelOverrideTest, environmentAndSettingsNameAnotherFileOrSource)
{
    UserDefaults::settings().setValue(QLatin1String(ModelStore::kUrlSetting), QStringLiteral("https://mirror.example/whisper/"));
    Result<ModelStore::Source> s = ModelStore::resolve(QStringLiteral("large-v3-turbo"));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value().url.toString(), QStringLiteral("https://mirror.example/whisper/ggml-large-v3-turbo-q8_0.bin"));
    EXPECT_EQ(s.value().sha256, QByteArray("317eb69c11673c9de1e1f0d459b253999804ec71ac4c23c17ecf5fbe24e259a1"));

    qputenv(ModelStore::kUrlEnv, "http://127.0.0.1:9/m");
    qputenv(ModelStore::kSha256Env, QByteArray(64, 'a'));
    s = ModelStore::resolve(QStringLiteral("large-v3-turbo"));
    EXPECT_FALSE(s.ok()) << "a checksum without a size";
    qputenv(ModelStore::kSizeEnv, "1234");
    s = ModelStore::resolve(QStringLiteral("large-v3-turbo"));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value().url.toString(), QStringLiteral("http://127.0.0.1:9/m/ggml-large-v3-turbo-q8_0.bin"));
    EXPECT_EQ(s.value().size, 1234);
    EXPECT_EQ(s.value().sha256, QByteArray(64, 'a'));

    qputenv(ModelStore::kUrlEnv, "file:///etc/passwd");
    EXPECT_FALSE(ModelStore::resolve(QStringLiteral("large-v3-turbo")).ok());
}

TEST_F(ModelOverrideTest, namedModelFileIsUsedAsItIsOrReportedMissing)
{
    const QString file = TestEnv::homeDir() + QStringLiteral("/eigenes-modell.bin");
    qputenv(ModelStore::kFileEnv, file.toUtf8());
    ModelStore store;
    Result<QString> path = wait(store.ensure(QStringLiteral("large-v3-turbo")));
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().localizedDescription,
              QStringLiteral("Sprachmodell konnte nicht geladen werden: Die eingestellte Modelldatei „%1“ fehlt oder ist nicht lesbar.").arg(file));
    writeFile(file, "ggml");
    path = wait(store.ensure(QStringLiteral("large-v3-turbo")));
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(path.value(), file);
}

class NullEngine final : public SpeechEngine {
public:
    QCoro::Task<Result<QStringList>> transcribe(const QString&, qint64) override { co_return QStringList{}; }
};

TEST_F(ModelStoreTest, factoryFetchesTheModelBeforeTheLoaderAndPassesFailuresOn)
{
    qputenv(ModelStore::kUrlEnv, server.baseUrl().toUtf8());
    qputenv(ModelStore::kSha256Env, sha256Hex(blob));
    qputenv(ModelStore::kSizeEnv, QByteArray::number(blob.size()));
    QStringList loaded;
    WhisperEngineFactory factory(&store, [&loaded](QString path) -> QCoro::Task<Result<std::shared_ptr<SpeechEngine>>> {
        loaded.append(path);
        co_return std::shared_ptr<SpeechEngine>(std::make_shared<NullEngine>());
    });
    EngineConfiguration configuration;
    configuration.modelName = QStringLiteral("large-v3-turbo");
    auto engine = wait(factory.create(configuration));
    EXPECT_TRUE(engine.ok());
    const QString expected = ModelStore::modelsDirectory() + QStringLiteral("/ggml-large-v3-turbo-q8_0.bin");
    EXPECT_EQ(loaded, QStringList({expected}));
    EXPECT_EQ(readFile(expected), blob);

    QFile::remove(expected);
    server.notFound = true;
    engine = wait(factory.create(configuration));
    ASSERT_FALSE(engine.ok());
    EXPECT_EQ(engine.error().localizedDescription,
              QStringLiteral("Sprachmodell konnte nicht geladen werden: Die Datei gibt es auf dem Server nicht (HTTP 404)."));
    EXPECT_EQ(loaded.size(), 1);
}

TEST_F(ModelStoreTest, downloadIsCheckedAfterItArrives)
{
    QList<bool> checking;
    QList<qint64> receivedWhenChecked;
    QObject::connect(&store, &ModelStore::checkingChanged, &store, [&](bool on) {
        checking.append(on);
        receivedWhenChecked.append(store.bytesReceived());
    });
    ASSERT_TRUE(wait(store.ensure(source(blob))).ok());
    EXPECT_EQ(checking, QList<bool>({true, false}));
    EXPECT_EQ(receivedWhenChecked.value(0), blob.size()) << "the whole file is there before its check";
    EXPECT_FALSE(store.isDownloading());
}

// The whole app with the real store and the real factory on the loopback server; only the
// engine itself is a stand-in. What the header shows while the model comes, and what a
// failed download offers.
TEST_F(ModelStoreTest, headerShowsTheDownloadAndAFailedDownloadOffersRetry)
{
    qputenv(ModelStore::kUrlEnv, server.baseUrl().toUtf8());
    qputenv(ModelStore::kSha256Env, sha256Hex(blob));
    qputenv(ModelStore::kSizeEnv, QByteArray::number(blob.size()));
    VirtualClock clock;
    PlatformBackends backends = PlatformBackends::fakes(&clock);
    auto models = std::make_unique<ModelStore>();
    backends.engineFactory = std::make_unique<WhisperEngineFactory>(
        models.get(), [](QString) -> QCoro::Task<Result<std::shared_ptr<SpeechEngine>>> {
            co_return std::shared_ptr<SpeechEngine>(std::make_shared<NullEngine>());
        });
    backends.models = std::move(models);
    SprechwerkApp app(std::move(backends));
    MainWindow window(&app);
    auto* bar = window.findChild<QProgressBar*>(QStringLiteral("modelDownload"));
    auto* retry = window.findChild<QPushButton*>(QStringLiteral("modelRetry"));
    ASSERT_TRUE(bar && retry);
    EXPECT_EQ(app.modelStatus()->state().kind, ModelState::Kind::missing);

    // The first attempt meets a server without the file.
    server.notFound = true;
    QCoro::waitFor(app.transcriber()->loadModel());
    ASSERT_EQ(app.modelStatus()->state().kind, ModelState::Kind::failed);
    EXPECT_EQ(app.modelStatus()->state().text(),
              QStringLiteral("Sprachmodell konnte nicht geladen werden: Die Datei gibt es auf dem Server nicht (HTTP 404)."));
    EXPECT_TRUE(retry->isVisibleTo(&window));
    EXPECT_FALSE(bar->isVisibleTo(&window));

    // "Erneut versuchen" once the file is there: downloading with the bar, checking, loading,
    // loaded, in that order.
    server.notFound = false;
    QList<ModelState::Kind> seen;
    bool barShownWhileDownloading = false;
    QObject::connect(app.modelStatus(), &ModelStatus::stateChanged, &window, [&](const ModelState& state) {
        if (seen.isEmpty() || seen.last() != state.kind)
            seen.append(state.kind);
        if (state.kind == ModelState::Kind::downloading && bar->isVisibleTo(&window))
            barShownWhileDownloading = true;
    });
    retry->click();
    const bool done = QTest::qWaitFor([&app] { return app.modelStatus()->state().kind == ModelState::Kind::loaded; }, 20000);
    ASSERT_TRUE(done) << app.modelStatus()->state().text().toStdString();
    EXPECT_EQ(seen, QList<ModelState::Kind>({ModelState::Kind::loading, ModelState::Kind::downloading,
                                             ModelState::Kind::checking, ModelState::Kind::loading,
                                             ModelState::Kind::loaded}));
    EXPECT_TRUE(barShownWhileDownloading);
    EXPECT_FALSE(retry->isVisibleTo(&window));
    EXPECT_FALSE(bar->isVisibleTo(&window));
}

} // namespace
