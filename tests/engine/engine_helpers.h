#pragma once

#include <QEventLoop>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// Shared by the engine tests: the parts they need, fixtures they generate, and a way to run a
// coroutine to its end from a plain test body.
namespace EngineTest {

// The real engine host (engine/host.js) and the test double (tests/tools/fake_engine_host.js).
QString hostScript();
QString fakeHostScript();

// Fails the test with a clear message when Node.js is missing, or (withBinding) when the
// engine's npm dependencies were never installed, or (withModelTool) when the generator was
// not built. Returns whether everything is there.
bool requireNode();
bool requireEngine();

// Runs tests/tools' generator: a whisper.cpp model with random weights. Empty on failure.
QString makeTestModel(const QString& path, int seed, const QString& preset = QStringLiteral("tiny"),
                      const QString& ftype = QStringLiteral("f16"));

// A German sentence spoken by espeak-ng, as a take: 16 kHz, mono, 16-bit, 0.4 s lead-in.
QString makeGermanTake(const QString& path, const QString& sentence);

// A take of sampleCount samples of a quiet tone. dataSizeField replaces the data chunk's size
// field (for headers that were never completed).
QString writeToneTake(const QString& path, qint64 sampleCount, std::optional<quint32> dataSizeField = {});

// Runs the event loop until done() holds or the guard runs out; yields done().
bool waitUntil(const std::function<bool()>& done, int guardMs = 60'000);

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
