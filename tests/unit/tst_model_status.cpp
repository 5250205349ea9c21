#include "EngineTest.h"
#include "TestSupport.h"
#include "ui_helpers.h"

#include "output/ToastHUD.h"
#include "support/UserDefaults.h"
#include "transcription/ModelFileCheck.h"
#include "transcription/ModelStatus.h"
#include "transcription/ModelStore.h"
#include "ui/HeaderView.h"
#include "ui/MainWindow.h"
#include "ui/MenuBarItem.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QSystemTrayIcon>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QtEndian>
#include <qcoro/qcorotask.h>

// Where the speech model stands, before anyone speaks: the rules that combine the store and
// the transcriber, the header, the tray's tooltip, the launch toast, and a model file of the
// user's own (checked, stored, loaded; refused with a reason and nothing changed).
namespace {

using Kind = ModelState::Kind;
using Load = Transcriber::ModelLoad;
const QString kNbsp = QStringLiteral("\u00a0");

struct CombineRow {
    const char* behaviour;
    Load load;
    bool downloading;
    int percent;
    bool checking;
    bool present;
    ModelState expected;
};

TEST(ModelStateTest, combinesTheStoreAndTheLoadIntoOneState)
{
    const CombineRow rows[] = {
        {"nothing started and no file on disk is missing", {Load::Kind::notLoaded, {}}, false, 0, false, false, {Kind::missing, 0, {}}},
        {"nothing started with the file on disk is about to load", {Load::Kind::notLoaded, {}}, false, 0, false, true, {Kind::loading, 0, {}}},
        {"a load that waits for the download shows the download's per cent", {Load::Kind::loading, {}}, true, 37, false, false, {Kind::downloading, 37, {}}},
        {"a load that waits for the checksum shows the check", {Load::Kind::loading, {}}, false, 100, true, true, {Kind::checking, 0, {}}},
        {"a load with the file ready is loading", {Load::Kind::loading, {}}, false, 0, false, true, {Kind::loading, 0, {}}},
        {"a loaded engine is loaded", {Load::Kind::loaded, {}}, false, 0, false, true, {Kind::loaded, 0, {}}},
        {"a failed load keeps its reason", {Load::Kind::failed, QStringLiteral("kaputt")}, false, 0, false, true, {Kind::failed, 0, QStringLiteral("kaputt")}},
        {"a picked file under check shows the check over a loaded model", {Load::Kind::loaded, {}}, false, 0, true, true, {Kind::checking, 0, {}}},
    };
    for (const CombineRow& row : rows)
        EXPECT_EQ(ModelStatus::combine(row.load, row.downloading, row.percent, row.checking, row.present), row.expected)
            << row.behaviour;
}

TEST(ModelStateTest, textsAreGermanAndKeepNumberAndPercentTogether)
{
    EXPECT_EQ((ModelState{Kind::downloading, 6, {}}).text(), QStringLiteral("Sprachmodell wird heruntergeladen … 6") + kNbsp + QLatin1Char('%'));
    EXPECT_EQ((ModelState{Kind::missing, 0, {}}).text(), QStringLiteral("Sprachmodell fehlt"));
    EXPECT_EQ((ModelState{Kind::checking, 0, {}}).text(), QStringLiteral("Sprachmodell wird geprüft …"));
    EXPECT_EQ((ModelState{Kind::loaded, 0, {}}).text(), QStringLiteral("Sprachmodell bereit"));
    // A reason that names the model already is not prefixed twice.
    EXPECT_EQ((ModelState{Kind::failed, 0, QStringLiteral("Sprachmodell konnte nicht geladen werden: weg.")}).text(),
              QStringLiteral("Sprachmodell konnte nicht geladen werden: weg."));
    EXPECT_EQ((ModelState{Kind::failed, 0, QStringLiteral("Die Sprach-Engine wurde beendet.")}).text(),
              QStringLiteral("Sprachmodell nicht geladen: Die Sprach-Engine wurde beendet."));
}

// ---- The header, the tooltip and the launch toast on the fake engine -------------------------

class ModelHeaderTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        fake = std::make_unique<FakeApp>();
        window = std::make_unique<MainWindow>(fake->app.get());
    }
    void TearDown() override
    {
        window.reset();
        fake.reset();
    }
    QLabel* stateLabel() const { return child<QLabel>(window.get(), "modelState"); }
    bool visible(const char* name) const { return shown(child<QWidget>(window.get(), name), window.get()); }

    std::unique_ptr<FakeApp> fake;
    std::unique_ptr<MainWindow> window;
};

TEST_F(ModelHeaderTest, headerShowsLoadingThenLoadedBeforeAnyoneSpeaks)
{
    fake->engines().gate = AsyncLatch<bool>();
    fake->app->transcriber()->loadModel();
    fake->clock.advance(0);
    EXPECT_EQ(stateLabel()->text(), QStringLiteral("Sprachmodell wird geladen …"));
    EXPECT_TRUE(visible("modelSpinner"));
    EXPECT_FALSE(visible("modelRetry"));

    fake->engines().gate->set(true);
    fake->clock.advance(100);
    EXPECT_EQ(stateLabel()->text(), QStringLiteral("Sprachmodell bereit"));
    EXPECT_EQ(stateLabel()->property("tone").toString(), QStringLiteral("green"));
    EXPECT_FALSE(visible("modelSpinner"));
    // The header is the first thing in the window: nothing to scroll to.
    EXPECT_EQ(window->findChild<QWidget*>(QStringLiteral("content"))->layout()->itemAt(0)->widget(), window->header());
}

TEST_F(ModelHeaderTest, failedLoadShowsTheReasonAndRetryLoadsAgain)
{
    fake->engines().failWith = Error::make(QStringLiteral("Die Sprach-Engine wurde beendet."));
    fake->app->transcriber()->loadModel();
    fake->clock.advance(100);
    EXPECT_EQ(stateLabel()->text(), QStringLiteral("Sprachmodell nicht geladen: Die Sprach-Engine wurde beendet."));
    EXPECT_EQ(stateLabel()->property("tone").toString(), QStringLiteral("red"));
    ASSERT_TRUE(visible("modelRetry"));
    EXPECT_EQ(child<QPushButton>(window.get(), "modelRetry")->text(), QStringLiteral("Erneut versuchen"));
    // The transcript block still says nothing before a request (the request shows its own error).
    EXPECT_EQ(fake->app->transcriber()->state().kind, Transcriber::State::Kind::idle);

    fake->engines().failWith.reset();
    child<QPushButton>(window.get(), "modelRetry")->click();
    fake->clock.advance(100);
    EXPECT_EQ(fake->engines().creates, 2);
    EXPECT_EQ(stateLabel()->text(), QStringLiteral("Sprachmodell bereit"));
    EXPECT_FALSE(visible("modelRetry"));
}

TEST_F(ModelHeaderTest, trayTooltipFollowsTheModel)
{
    MenuBarItem item(fake->app.get());
    fake->engines().failWith = Error::make(QStringLiteral("Die Sprach-Engine wurde beendet."));
    fake->app->transcriber()->loadModel();
    fake->clock.advance(100);
    EXPECT_EQ(item.trayIcon()->toolTip(),
              QStringLiteral("Sprechwerk\nSprachmodell nicht geladen: Die Sprach-Engine wurde beendet."));
    fake->engines().failWith.reset();
    fake->app->transcriber()->loadModel();
    fake->clock.advance(100);
    EXPECT_EQ(item.trayIcon()->toolTip(), QStringLiteral("Sprechwerk\nSprachmodell bereit"));
}

TEST(ModelLaunchToastTest, aFailedLaunchLoadToastsOnceWithTheWholeReason)
{
    TestEnv::resetHome();
    FakeApp fake;
    const QString reason = QStringLiteral("Sprachmodell konnte nicht geladen werden: Der Server wurde nicht gefunden – "
                                          "besteht eine Internetverbindung?");
    fake.engines().failWith = Error::make(reason);
    fake.app->handleAppear(); // wiring, then the launch load
    fake.clock.advance(100);
    ASSERT_TRUE(fake.app->hud()->visibleContent().has_value());
    EXPECT_EQ(fake.app->hud()->visibleContent()->kind, ToastContent::Kind::error);
    EXPECT_EQ(fake.app->hud()->visibleContent()->text, reason);
    // The whole reason is shown: the toast grows instead of cutting it.
    const QStringList lines = fake.app->hud()->panel()->displayLines();
    EXPECT_EQ(lines.join(QLatin1Char(' ')), reason);
    EXPECT_GT(fake.app->hud()->panel()->height(), ToastView::kHeight);
    fake.clock.advance(SprechwerkApp::kModelFailureToastMs);
    EXPECT_FALSE(fake.app->hud()->visibleContent().has_value());

    // Later failures (a retry) are the header's business: no second toast.
    fake.app->transcriber()->loadModel();
    fake.clock.advance(100);
    EXPECT_FALSE(fake.app->hud()->visibleContent().has_value());
}

TEST(ModelLaunchToastTest, aLoadedModelAtLaunchShowsNoToast)
{
    TestEnv::resetHome();
    FakeApp fake;
    fake.app->handleAppear();
    fake.clock.advance(100);
    EXPECT_EQ(fake.app->modelStatus()->state().kind, Kind::loaded);
    EXPECT_FALSE(fake.app->hud()->visibleContent().has_value());
}

// ---- The model file check ------------------------------------------------------------------

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString writeBytes(const QString& name, const QByteArray& data)
{
    const QString path = TestEnv::homeDir() + QLatin1Char('/') + name;
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
    return path;
}

class ModelFileTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        model = EngineTest::makeTestModel(TestEnv::homeDir() + QStringLiteral("/tiny.bin"), 7);
        ASSERT_FALSE(model.isEmpty()) << "the test model generator did not run";
    }
    QString model;
};

TEST_F(ModelFileTest, aGeneratedModelPassesAndBrokenFilesAreRefusedInGerman)
{
    const Result<ModelFileCheck::Info> good = ModelFileCheck::check(model);
    ASSERT_TRUE(good.ok()) << good.error().localizedDescription.toStdString();
    EXPECT_EQ(good.value().nAudioLayer, 1);
    EXPECT_EQ(good.value().tensors, 7 + 15 + 4 + 24);

    const QByteArray bytes = readAll(model);
    QByteArray noise(4096, Qt::Uninitialized);
    QRandomGenerator rng(3);
    for (char& c : noise)
        c = char(rng.generate());
    // The header and vocabulary without any tensor: 12 ints, the mel filters, the vocabulary.
    const qsizetype melEnd = 4 * 12 + 8 + 128 * 201 * 4;
    qsizetype vocabEnd = melEnd + 4;
    for (int i = 0; i < 50257; ++i)
        vocabEnd += 4 + qFromLittleEndian<quint32>(bytes.constData() + vocabEnd);
    QByteArray f32 = bytes;
    qToLittleEndian<qint32>(0, f32.data() + 4 * 11);

    struct Row {
        const char* behaviour;
        QString path;
        QString reasonContains;
    };
    QDir().mkpath(TestEnv::homeDir() + QStringLiteral("/ordner"));
    const Row rows[] = {
        {"a missing file", TestEnv::homeDir() + QStringLiteral("/nicht-da.bin"), QStringLiteral("Die Datei fehlt")},
        {"a folder", TestEnv::homeDir() + QStringLiteral("/ordner"), QStringLiteral("Ordner")},
        {"an empty file", writeBytes(QStringLiteral("leer.bin"), {}), QStringLiteral("leer")},
        {"random bytes", writeBytes(QStringLiteral("rauschen.bin"), noise), QStringLiteral("kein Whisper-Modell")},
        {"a model cut in half", writeBytes(QStringLiteral("halb.bin"), bytes.left(bytes.size() / 2)), QStringLiteral("endet vorzeitig")},
        {"a model cut inside its header", writeBytes(QStringLiteral("kopf.bin"), bytes.left(20)), QStringLiteral("endet vorzeitig")},
        {"a model without tensors", writeBytes(QStringLiteral("leer-modell.bin"), bytes.left(vocabEnd)), QStringLiteral("keine Gewichte")},
        {"an all-f32 model", writeBytes(QStringLiteral("f32.bin"), f32), QStringLiteral("f32")},
        // Consistent in themselves, but the engine crashes on them at the first dictation.
        {"a text context of 2", EngineTest::makeTestModel(TestEnv::homeDir() + QStringLiteral("/text-ctx.bin"), 7, QStringLiteral("tiny"),
                                                          QStringLiteral("f16"), {QStringLiteral("--text-ctx"), QStringLiteral("2")}),
         QStringLiteral("kein lauffähiges Whisper-Modell (Kontextlängen 1500 und 2 statt 1500 und 448)")},
        {"an audio context of 1499", EngineTest::makeTestModel(TestEnv::homeDir() + QStringLiteral("/audio-ctx.bin"), 7, QStringLiteral("tiny"),
                                                               QStringLiteral("f16"), {QStringLiteral("--audio-ctx"), QStringLiteral("1499")}),
         QStringLiteral("kein lauffähiges Whisper-Modell (Kontextlängen 1499 und 448")},
    };
    for (const Row& row : rows) {
        const Result<ModelFileCheck::Info> result = ModelFileCheck::check(row.path);
        ASSERT_FALSE(result.ok()) << row.behaviour;
        EXPECT_TRUE(result.error().localizedDescription.contains(row.reasonContains))
            << row.behaviour << ": " << result.error().localizedDescription.toStdString();
    }
}

// The app with a real model store (and the fake engine) for a file of the user's own.
struct AppWithStore {
    AppWithStore()
    {
        PlatformBackends backends = PlatformBackends::fakes(&clock);
        engines = static_cast<FakeSpeechEngineFactory*>(backends.engineFactory.get());
        backends.models = std::make_unique<ModelStore>();
        app = std::make_unique<SprechwerkApp>(std::move(backends));
        window = std::make_unique<MainWindow>(app.get());
    }
    VirtualClock clock;
    FakeSpeechEngineFactory* engines = nullptr;
    std::unique_ptr<SprechwerkApp> app;
    std::unique_ptr<MainWindow> window;
};

QString storedModelFile()
{
    return UserDefaults::settings().value(QLatin1String(ModelStore::kFileSetting)).toString();
}

TEST_F(ModelFileTest, aPickedModelIsStoredAndLoadedAndAFileThatIsNoModelChangesNothing)
{
    AppWithStore fixture;
    HeaderView* header = fixture.window->header();
    ASSERT_TRUE(shown(child<QPushButton>(header, "modelChoose"), fixture.window.get()));
    EXPECT_EQ(child<QPushButton>(header, "modelChoose")->text(), QStringLiteral("Modelldatei wählen …"));
    fixture.app->transcriber()->loadModel();
    fixture.clock.advance(100);
    ASSERT_EQ(fixture.engines->creates, 1);

    QCoro::waitFor(header->useModelFile(model));
    fixture.clock.advance(100);
    EXPECT_EQ(storedModelFile(), model);
    EXPECT_TRUE(header->chooseError().isEmpty());
    EXPECT_EQ(fixture.engines->creates, 2) << "the picked model is loaded at once";
    EXPECT_EQ(fixture.app->modelStatus()->state().kind, Kind::loaded);
    // The user's own file is used as it is: no download, no pinned checksum.
    const Result<ModelStore::Source> source = ModelStore::resolve(QStringLiteral("large-v3-turbo"));
    ASSERT_TRUE(source.ok());
    EXPECT_EQ(source.value().localFile, model);

    const QString noModel = writeBytes(QStringLiteral("notizen.txt"), "Einkaufsliste: Brot, Milch");
    QCoro::waitFor(header->useModelFile(noModel));
    fixture.clock.advance(100);
    EXPECT_EQ(storedModelFile(), model) << "the previous setting stays";
    EXPECT_EQ(fixture.engines->creates, 2);
    EXPECT_TRUE(header->chooseError().startsWith(QStringLiteral("⚠️ Die gewählte Datei ist kein nutzbares Whisper-Modell: ")))
        << header->chooseError().toStdString();
    EXPECT_EQ(fixture.app->modelStatus()->state().kind, Kind::loaded);
}

} // namespace
