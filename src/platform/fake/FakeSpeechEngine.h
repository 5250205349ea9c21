#pragma once

#include "support/AsyncLatch.h"
#include "support/Clock.h"
#include "transcription/SpeechEngine.h"
#include "transcription/WavSampleReader.h"

#include <QList>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

// An engine that answers scripted texts. Creation can be held open until the test releases it.
// Like whisper.cpp it yields no segments for input under kEngineShortestInputSamples that the
// request did not pad, so that tests see a caller that forgot to.
class FakeSpeechEngine final : public SpeechEngine {
public:
    QList<Result<QStringList>> answers; // consumed front to back; empty → no segments
    QStringList requestedFiles;
    // With a clock, each request takes this long on it (to see what the transcriber measures).
    Clock* clock = nullptr;
    qint64 workMs = 0;
    bool alive = true;

    // Pieces are answered by this function when it is set (otherwise from answers).
    std::function<Result<QStringList>(const PieceRequest&)> pieceAnswer;
    QList<PieceRequest> pieceRequests;
    bool piecesSupported = true;
    // Requests that are running now, to see that the caller never overlaps them.
    int running = 0;
    int mostRunning = 0;

    bool isAlive() const override { return alive; }
    DeathHandler deathHandler;
    void setDeathHandler(DeathHandler handler) override { deathHandler = std::move(handler); }
    // The host process crashes by itself: the engine is dead and says so.
    void die(const QString& reason = QStringLiteral("Die Sprach-Engine ist abgestürzt."))
    {
        alive = false;
        if (deathHandler)
            deathHandler(reason);
    }
    int shutDowns = 0;
    void shutDown() override
    {
        ++shutDowns;
        alive = false;
    }
    bool canTranscribePieces() const override { return piecesSupported; }

    QCoro::Task<Result<QStringList>> transcribePiece(PieceRequest request) override
    {
        pieceRequests.append(request);
        mostRunning = std::max(mostRunning, ++running);
        if (clock && workMs > 0)
            co_await clock->sleep(workMs);
        --running;
        if (std::max(request.sampleCount, request.padToSamples) < kEngineShortestInputSamples)
            co_return Result<QStringList>(QStringList{});
        if (pieceAnswer)
            co_return pieceAnswer(request);
        if (answers.isEmpty())
            co_return Result<QStringList>(QStringList{});
        co_return answers.takeFirst();
    }

    QCoro::Task<Result<QStringList>> transcribe(const QString& filePath, qint64 padToSamples = 0) override
    {
        requestedFiles.append(filePath);
        mostRunning = std::max(mostRunning, ++running);
        if (clock && workMs > 0)
            co_await clock->sleep(workMs);
        --running;
        // A file that cannot be measured gets its scripted answer (an error, say).
        if (const auto level = WavSampleReader::measureLevel(filePath)) {
            const qint64 samples = qint64(std::llround(level->durationSeconds * WavSampleReader::kSampleRate));
            if (std::max(samples, padToSamples) < kEngineShortestInputSamples)
                co_return Result<QStringList>(QStringList{});
        }
        if (answers.isEmpty())
            co_return Result<QStringList>(QStringList{});
        co_return answers.takeFirst();
    }
};

class FakeSpeechEngineFactory final : public SpeechEngineFactory {
public:
    std::shared_ptr<FakeSpeechEngine> engine = std::make_shared<FakeSpeechEngine>();
    std::optional<Error> failWith;
    int creates = 0;
    QList<EngineConfiguration> configurations;
    // While set and not yet released, create waits for it.
    std::optional<AsyncLatch<bool>> gate;

    QCoro::Task<Result<std::shared_ptr<SpeechEngine>>> create(const EngineConfiguration& configuration) override
    {
        ++creates;
        configurations.append(configuration);
        if (gate) {
            AsyncLatch<bool> g = *gate;
            co_await g;
        }
        if (failWith)
            co_return Result<std::shared_ptr<SpeechEngine>>(*failWith);
        co_return Result<std::shared_ptr<SpeechEngine>>(std::shared_ptr<SpeechEngine>(engine));
    }
};
