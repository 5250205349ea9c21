#pragma once

#include "TestSupport.h"
#include "transcription/WhisperEngine.h"

#include <QEventLoop>
#include <QPointer>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// Shared by the tests that run the speech engine (the engine group and the end-to-end test):
// the parts they need, fixtures they generate, and a way to run a coroutine to its end from a
// plain test body.
namespace EngineTest {

// The real engine host as built (engine/host.cpp) and the test double
// (tests/tools/fake_engine_host.js, on Node.js).
QString hostProgram();
QString fakeHostScript();

// Fail the test with a clear message when Node.js (for the test double) is missing, or when the
// engine host or the model generator was not built. Return whether everything is there.
bool requireNode();
bool requireEngine();

// Runs tests/tools' generator: a whisper.cpp model with random weights. Empty on failure.
// extraArguments go to the generator as they are (--audio-ctx N, --text-ctx N).
QString makeTestModel(const QString& path, int seed, const QString& preset = QStringLiteral("tiny"),
                      const QString& ftype = QStringLiteral("f16"), const QStringList& extraArguments = {});

// A German sentence spoken by espeak-ng, as a take: 16 kHz, mono, 16-bit, 0.4 s lead-in and
// trailingSilence seconds after the last word.
QString makeGermanTake(const QString& path, const QString& sentence, double trailingSilence = 0);

// A take of sampleCount samples of a quiet tone. dataSizeField replaces the data chunk's size
// field (for headers that were never completed).
QString writeToneTake(const QString& path, qint64 sampleCount, std::optional<quint32> dataSizeField = {});

// Options for the real engine host in tests: one engine thread, and a token limit. The test
// machine is shared, ggml's spinning threads slow down badly when they outnumber the free
// cores, and random weights otherwise decode up to the whole text context with every
// temperature fallback. Neither is what the tests check.
WhisperEngineOptions testOptions();

// Fixture for tests on the real engine: a tiny generated model (seed 1) and a German sentence
// as a take, made once for all cases of the program. Fails every case clearly when the engine
// host, the generator, espeak-ng or sox are missing.
class RealEngineTest : public SprechwerkTest {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static QString path(const QString& name) { return s_dir->filePath(name); }

    static inline QTemporaryDir* s_dir = nullptr;
    static inline QString s_model;
    static inline QString s_take;
};

namespace detail {
template<typename T>
struct Outcome {
    std::optional<T> value;
    QPointer<QEventLoop> loop;
};

template<typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome)
{
    outcome->value.emplace(co_await std::move(task));
    if (outcome->loop)
        outcome->loop->quit();
}
} // namespace detail

// Runs the event loop until the task has finished. The guard only keeps a broken engine from
// hanging the test run; nothing here measures time.
template<typename T>
std::optional<T> run(QCoro::Task<T> task, int guardMs = 240'000)
{
    auto outcome = std::make_shared<detail::Outcome<T>>();
    QEventLoop loop;
    outcome->loop = &loop;
    detail::drive(std::move(task), outcome);
    if (!outcome->value) {
        QTimer::singleShot(guardMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!outcome->value)
        ADD_FAILURE() << "the engine did not answer within " << guardMs / 1000 << " s";
    return std::move(outcome->value);
}

} // namespace EngineTest
