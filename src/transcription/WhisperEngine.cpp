#include "transcription/WhisperEngine.h"

#include "support/Clock.h"
#include "support/Log.h"
#include "support/UserDefaults.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <cmath>

namespace {

constexpr int kSampleRate = 16000;
// Spawning Node takes well under a second; this only catches a system that cannot start it.
constexpr qint64 kHostStartTimeoutMs = 15'000;
// Checking and loading an 874 MB model reads the whole file; a slow disk on a busy machine
// may need a minute. Past five minutes something is wrong.
constexpr qint64 kLoadTimeoutMs = 5 * 60'000;
// After "quit" and the end of its input the host exits at once; it is killed if it does not.
constexpr int kQuitGraceMs = 3'000;
// The library writes about 1 KB of diagnostics per request; the last few are kept for errors.
constexpr qsizetype kStderrTailBytes = 4096;
// An answer line longer than this is not an answer of the host.
constexpr qsizetype kMaxAnswerBytes = 64 * 1024 * 1024;

Error invalidAnswer(const QString& detail)
{
    return Error::make(QStringLiteral("Die Sprach-Engine hat eine ungültige Antwort geschickt."),
                       QStringLiteral("engine host: invalid answer: ") + detail);
}

Result<WhisperEngine::Transcript> parseTranscript(const QJsonObject& answer, int audioContext)
{
    const QJsonValue segments = answer.value(QStringLiteral("segments"));
    if (!segments.isArray())
        return invalidAnswer(QStringLiteral("no segments"));
    WhisperEngine::Transcript transcript;
    transcript.audioContext = audioContext;
    transcript.timings = answer.value(QStringLiteral("timings")).toObject();
    for (const QJsonValue& value : segments.toArray()) {
        const QJsonObject segment = value.toObject();
        if (!segment.value(QStringLiteral("text")).isString())
            return invalidAnswer(QStringLiteral("segment without text"));
        transcript.segments.append({segment.value(QStringLiteral("text")).toString(),
                                    qint64(segment.value(QStringLiteral("from")).toDouble()),
                                    qint64(segment.value(QStringLiteral("to")).toDouble())});
    }
    return transcript;
}

QString findNode()
{
    for (const char* name : {"node", "nodejs"}) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!path.isEmpty())
            return path;
    }
    return {};
}

} // namespace

WhisperEngineOptions WhisperEngineOptions::fromSettings()
{
    WhisperEngineOptions options;
    QSettings settings = UserDefaults::settings();
    const QString language = settings.value(QStringLiteral("engineLanguage")).toString().trimmed();
    if (!language.isEmpty())
        options.language = language;
    // Fewer threads than cores keep the rest of the desktop responsive while the engine runs;
    // more than cores only make ggml's spinning threads wait for each other.
    bool numeric = false;
    const int threads = settings.value(QStringLiteral("engineThreads")).toInt(&numeric);
    if (numeric && threads > 0)
        options.threads = std::min(threads, std::max(1, QThread::idealThreadCount()));
    const double tokensPerSecond = settings.value(QStringLiteral("engineMaxTokensPerSecond")).toDouble(&numeric);
    if (numeric && tokensPerSecond > 0)
        options.maxTokensPerSecond = tokensPerSecond;
    // A benchmark's switch; any value but an explicit false keeps the engine's retries.
    const QVariant fallback = settings.value(QStringLiteral("engineTemperatureFallback"));
    if (fallback.isValid() && fallback.toString().trimmed().compare(QStringLiteral("false"), Qt::CaseInsensitive) == 0)
        options.temperatureFallback = false;
    // Only ever longer than the default: a shorter limit would give up on healthy long takes.
    const qint64 timeoutSeconds = settings.value(QStringLiteral("engineTranscribeTimeoutSeconds")).toLongLong(&numeric);
    if (numeric && timeoutSeconds * 1000 > options.transcribeTimeoutMs)
        options.transcribeTimeoutMs = timeoutSeconds * 1000;
    options.hostProgram = qEnvironmentVariable("SPRECHWERK_ENGINE_HOST");
    if (options.hostProgram.isEmpty())
        options.hostProgram = settings.value(QStringLiteral("engineHost")).toString();
    return options;
}

QString WhisperEngine::defaultHostProgram()
{
    const QString appDir = QCoreApplication::applicationDirPath();
    const QString name = QStringLiteral(SPRECHWERK_ENGINE_HOST_NAME);
    const QStringList candidates{
        appDir + QStringLiteral("/engine/") + name,
        appDir + QStringLiteral("/../libexec/sprechwerk/") + name,
        QStringLiteral(SPRECHWERK_BUILT_ENGINE_HOST),
    };
    for (const QString& candidate : candidates)
        if (QFileInfo(candidate).isFile())
            return QFileInfo(candidate).canonicalFilePath();
    return candidates.last();
}

bool WhisperEngine::hostRunsOnNode(const QString& hostProgram)
{
    return hostProgram.endsWith(QStringLiteral(".js"));
}

int WhisperEngine::audioContextFor(qint64 sampleCount)
{
    if (sampleCount <= 0)
        return 0; // length unknown: the full window never cuts anything off
    const qint64 samplesPerFrame = kSampleRate / kFramesPerSecond;
    const qint64 needed = (sampleCount + samplesPerFrame - 1) / samplesPerFrame;
    const qint64 context = std::max<qint64>(kAudioContextFloor, needed + kAudioContextMargin);
    if (context >= kFullAudioContext)
        return 0;
    return int(context);
}

qint64 WhisperEngine::sampleCountOf(const QString& wavPath)
{
    // Only the chunk headers are read: the same walk as the host's, stopping at "data".
    QFile file(wavPath);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const qint64 fileSize = file.size();
    const QByteArray head = file.read(12);
    if (head.size() < 12 || !head.startsWith("RIFF") || head.mid(8, 4) != "WAVE")
        return -1;
    qint64 offset = 12;
    while (offset + 8 <= fileSize && file.seek(offset)) {
        const QByteArray chunk = file.read(8);
        if (chunk.size() < 8)
            return -1;
        for (int i = 0; i < 4; ++i)
            if (uchar(chunk[i]) >= 0x80)
                return -1;
        const quint32 size = quint32(uchar(chunk[4])) | quint32(uchar(chunk[5])) << 8 | quint32(uchar(chunk[6])) << 16
                             | quint32(uchar(chunk[7])) << 24;
        const qint64 body = offset + 8;
        if (chunk.startsWith("data")) {
            // An unfinished header (size 0 or too large) runs to the end of the file.
            const qint64 available = fileSize - body;
            const qint64 bytes = (size == 0 || qint64(size) > available) ? available : qint64(size);
            return bytes / 2;
        }
        offset = body + qint64(size) + (size % 2);
    }
    return -1;
}

WhisperEngine::WhisperEngine(WhisperEngineOptions options)
    : m_options(std::move(options)), m_clock(m_options.clock ? m_options.clock : Clock::system())
{
    if (m_options.threads <= 0)
        m_options.threads = std::max(1, QThread::idealThreadCount());
    if (m_options.language.isEmpty())
        m_options.language = QStringLiteral("de");
    if (m_options.hostProgram.isEmpty())
        m_options.hostProgram = defaultHostProgram();
    if (m_options.nodeProgram.isEmpty() && hostRunsOnNode(m_options.hostProgram))
        m_options.nodeProgram = findNode();
}

WhisperEngine::~WhisperEngine()
{
    // Requests still waiting end now; their coroutines resume later and touch nothing of ours.
    m_shuttingDown = true;
    markDead(Error::make(QStringLiteral("Die Sprach-Engine wurde beendet."), QStringLiteral("engine shut down")));
    shutDownHost();
}

QCoro::Task<Result<std::shared_ptr<WhisperEngine>>> WhisperEngine::create(QString modelPath, WhisperEngineOptions options)
{
    std::shared_ptr<WhisperEngine> engine(new WhisperEngine(std::move(options)));
    const std::optional<Error> failure = co_await engine->start(std::move(modelPath));
    if (failure)
        co_return *failure; // the engine and its host go away with the last reference
    co_return engine;
}

std::optional<Error> WhisperEngine::startHostProcess()
{
    const bool onNode = hostRunsOnNode(m_options.hostProgram);
    if (onNode && m_options.nodeProgram.isEmpty())
        return Error::make(QStringLiteral("Node.js fehlt: Das Programm „node“ wurde nicht gefunden. "
                                          "Bitte Sprechwerk neu einrichten (scripts/setup)."),
                           QStringLiteral("node not found in PATH"));
    const QFileInfo host(m_options.hostProgram);
    if (!host.isFile())
        return Error::make(QStringLiteral("Der Engine-Host fehlt: ") + m_options.hostProgram,
                           QStringLiteral("engine host not found: ") + m_options.hostProgram);

    m_process = new QProcess(this);
    if (onNode) {
        m_process->setProgram(m_options.nodeProgram);
        m_process->setArguments({host.absoluteFilePath()});
    } else {
        m_process->setProgram(host.absoluteFilePath());
    }
    m_process->setWorkingDirectory(host.absolutePath());
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    connect(m_process, &QProcess::readyReadStandardOutput, this, &WhisperEngine::onStandardOutput);
    connect(m_process, &QProcess::readyReadStandardError, this, &WhisperEngine::onStandardError);
    connect(m_process, &QProcess::finished, this,
            [this](int exitCode, QProcess::ExitStatus status) { onFinished(exitCode, int(status)); });
    return std::nullopt;
}

QCoro::Task<std::optional<Error>> WhisperEngine::start(QString modelPath)
{
    if (std::optional<Error> failure = startHostProcess())
        co_return failure;
    QPointer<WhisperEngine> self(this);
    // Started or failed, whichever QProcess reports first; a failed exec is reported at once.
    AsyncLatch<bool> started;
    connect(m_process, &QProcess::started, this, [started]() mutable { started.set(true); });
    connect(m_process, &QProcess::errorOccurred, this, [started](QProcess::ProcessError error) mutable {
        if (error == QProcess::FailedToStart)
            started.set(false);
    });
    const quint64 timer = m_clock->callAfter(kHostStartTimeoutMs, [started]() mutable { started.set(false); });
    m_process->start(QIODevice::ReadWrite);
    const bool running = co_await started;
    if (!self)
        co_return Error::make(QStringLiteral("Die Sprach-Engine wurde beendet."));
    m_clock->cancelCall(timer);
    if (!running) {
        const QString reason = m_process->error() == QProcess::FailedToStart ? m_process->errorString()
                                                                              : QStringLiteral("Zeitüberschreitung");
        const Error error = Error::make(QStringLiteral("Die Sprach-Engine konnte nicht gestartet werden (") + reason + QStringLiteral(")."),
                                        QStringLiteral("engine host did not start: ") + m_process->program() + QLatin1Char(' ')
                                            + m_options.hostProgram + QStringLiteral(": ") + reason);
        markDead(error);
        m_process->kill();
        co_return error;
    }

    const QJsonObject load{{QStringLiteral("op"), QStringLiteral("load")},
                           {QStringLiteral("model"), modelPath},
                           {QStringLiteral("threads"), m_options.threads}};
    const Result<QJsonObject> answer = co_await request(load, kLoadTimeoutMs);
    if (!self)
        co_return Error::make(QStringLiteral("Die Sprach-Engine wurde beendet."));
    if (!answer.ok())
        co_return answer.error();
    m_modelInfo = answer.value().value(QStringLiteral("model")).toObject();
    const QJsonObject timings = answer.value().value(QStringLiteral("timings")).toObject();
    m_checkMs = timings.value(QStringLiteral("checkMs")).toDouble();
    m_loadMs = timings.value(QStringLiteral("loadMs")).toDouble();
    co_return std::nullopt;
}

QCoro::Task<Result<QStringList>> WhisperEngine::transcribe(const QString& filePath, qint64 padToSamples)
{
    const Result<Transcript> transcript = co_await transcribeDetailed(filePath, std::nullopt, padToSamples);
    if (!transcript.ok())
        co_return transcript.error();
    QStringList texts;
    for (const Segment& segment : transcript.value().segments)
        texts.append(segment.text);
    co_return texts;
}

QCoro::Task<Result<QStringList>> WhisperEngine::transcribePiece(PieceRequest piece)
{
    const int audioContext = m_options.adaptiveAudioContext ? audioContextFor(piece.sampleCount) : 0;
    const int maxTokens = maxTokensFor(piece.sampleCount);
    // The text before the piece continues the user's own prompt, as Whisper's previous window would.
    QString prompt = m_options.initialPrompt;
    if (!piece.initialPrompt.isEmpty())
        prompt = prompt.isEmpty() ? piece.initialPrompt : prompt + QLatin1Char(' ') + piece.initialPrompt;
    QJsonObject message = transcribeMessage(piece.filePath, audioContext, maxTokens, prompt, piece.padToSamples);
    message.insert(QStringLiteral("fromSample"), piece.fromSample);
    message.insert(QStringLiteral("sampleCount"), piece.sampleCount);
    const Result<QJsonObject> answer = co_await request(message, transcribeTimeoutFor(piece.sampleCount));
    if (!answer.ok())
        co_return answer.error();
    logHostTimings(QStringLiteral("host timings of a piece at sample ") + QString::number(piece.fromSample) + QStringLiteral(": "),
                   answer.value(), audioContext, maxTokens);
    const Result<Transcript> transcript = parseTranscript(answer.value(), audioContext);
    if (!transcript.ok())
        co_return transcript.error();
    QStringList texts;
    for (const Segment& segment : transcript.value().segments)
        texts.append(segment.text);
    co_return texts;
}

QCoro::Task<Result<WhisperEngine::Transcript>> WhisperEngine::transcribeDetailed(QString filePath,
                                                                                std::optional<int> audioContextOverride,
                                                                                qint64 padToSamples)
{
    const qint64 sampleCount = sampleCountOf(filePath);
    int audioContext = 0;
    if (audioContextOverride)
        audioContext = *audioContextOverride;
    else if (m_options.adaptiveAudioContext)
        audioContext = audioContextFor(sampleCount);
    const int maxTokens = maxTokensFor(sampleCount);
    const QJsonObject message = transcribeMessage(filePath, audioContext, maxTokens, m_options.initialPrompt, padToSamples);
    const Result<QJsonObject> answer = co_await request(message, transcribeTimeoutFor(sampleCount));
    // Nothing of this object is touched after the wait: it may be gone.
    if (!answer.ok())
        co_return answer.error();
    logHostTimings(QStringLiteral("host timings: "), answer.value(), audioContext, maxTokens);
    co_return parseTranscript(answer.value(), audioContext);
}

QJsonObject WhisperEngine::transcribeMessage(const QString& filePath, int audioContext, int maxTokens, const QString& prompt,
                                             qint64 padToSamples) const
{
    QJsonObject message{{QStringLiteral("op"), QStringLiteral("transcribe")},
                        {QStringLiteral("wav"), filePath},
                        {QStringLiteral("language"), m_options.language},
                        {QStringLiteral("audioCtx"), audioContext},
                        {QStringLiteral("maxTokens"), maxTokens},
                        {QStringLiteral("initialPrompt"), prompt}};
    if (padToSamples > 0)
        message.insert(QStringLiteral("padToSamples"), padToSamples);
    // Sent only when switched off, so that the product's requests leave it to the engine.
    if (!m_options.temperatureFallback)
        message.insert(QStringLiteral("temperatureFallback"), false);
    return message;
}

// The host's own times, so that a slow dictation shows whether the engine or the rest of the
// pipeline took the time. Static: the object may be gone after the wait for the answer.
void WhisperEngine::logHostTimings(const QString& prefix, const QJsonObject& answer, int audioContext, int maxTokens)
{
    const QJsonObject timings = answer.value(QStringLiteral("timings")).toObject();
    Log::write(QStringLiteral("🟢"), QStringLiteral("Engine"),
               prefix + QStringLiteral("read ") + Log::fixed(timings.value(QStringLiteral("readMs")).toDouble(), 0)
                   + QStringLiteral(" ms, engine ") + Log::fixed(timings.value(QStringLiteral("engineMs")).toDouble(), 0)
                   + QStringLiteral(" ms, audio ") + Log::fixed(timings.value(QStringLiteral("audioSeconds")).toDouble(), 2)
                   + QStringLiteral(" s, audio context ") + QString::number(audioContext) + QStringLiteral(", max tokens ")
                   + QString::number(maxTokens));
}

int WhisperEngine::maxTokensFor(qint64 sampleCount) const
{
    if (m_options.maxTokensPerSecond <= 0 || sampleCount <= 0)
        return m_options.maxTokens;
    const double seconds = std::min(double(sampleCount) / kSampleRate, double(kFullAudioContext) / kFramesPerSecond);
    return std::max(1, int(std::lround(seconds * m_options.maxTokensPerSecond)));
}

qint64 WhisperEngine::transcribeTimeoutFor(qint64 sampleCount) const
{
    return std::max(m_options.transcribeTimeoutMs, sampleCount * kTimeoutMsPerAudioSecond / kSampleRate);
}

QCoro::Task<Result<QJsonObject>> WhisperEngine::request(QJsonObject message, qint64 timeoutMs)
{
    if (m_deathError)
        co_return Error::make(QStringLiteral("Die Sprach-Engine läuft nicht mehr: ") + m_deathError->localizedDescription,
                              m_deathError->fullDescription);
    const qint64 id = ++m_nextId;
    message.insert(QStringLiteral("id"), id);
    Pending pending;
    QPointer<WhisperEngine> self(this);
    pending.timer = m_clock->callAfter(timeoutMs, [self, id, timeoutMs] {
        if (self)
            self->onTimeout(id, timeoutMs);
    });
    AsyncLatch<Result<QJsonObject>> answer = pending.answer;
    m_pending.insert(id, pending);
    m_process->write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
    co_return co_await answer;
}

void WhisperEngine::onStandardOutput()
{
    if (!m_process)
        return;
    m_stdoutBuffer += m_process->readAllStandardOutput();
    qsizetype newline;
    while ((newline = m_stdoutBuffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_stdoutBuffer.left(newline);
        m_stdoutBuffer.remove(0, newline + 1);
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
        const QJsonValue idValue = document.object().value(QStringLiteral("id"));
        // Stray output (a library printing to stdout) is not an answer; only ids count.
        if (parseError.error != QJsonParseError::NoError || !document.isObject() || !idValue.isDouble())
            continue;
        const auto it = m_pending.find(qint64(idValue.toDouble()));
        if (it == m_pending.end())
            continue;
        Pending pending = it.value();
        m_pending.erase(it);
        m_clock->cancelCall(pending.timer);
        const QJsonObject answer = document.object();
        if (answer.value(QStringLiteral("ok")).toBool()) {
            pending.answer.set(answer);
        } else {
            QString text = answer.value(QStringLiteral("error")).toString();
            if (text.isEmpty())
                text = QStringLiteral("Die Sprach-Engine hat einen Fehler gemeldet.");
            pending.answer.set(Error::make(text, QStringLiteral("engine host: ") + text));
        }
    }
    if (m_stdoutBuffer.size() > kMaxAnswerBytes) {
        m_stdoutBuffer.clear();
        markDead(invalidAnswer(QStringLiteral("answer line too long")));
        m_process->kill();
    }
}

void WhisperEngine::onStandardError()
{
    // Always read it: a full pipe would stall the host in the middle of a request.
    m_stderrTail += m_process->readAllStandardError();
    if (m_stderrTail.size() > kStderrTailBytes)
        m_stderrTail = m_stderrTail.right(kStderrTailBytes);
}

QString WhisperEngine::stderrTail() const
{
    return QString::fromUtf8(m_stderrTail).trimmed();
}

void WhisperEngine::onFinished(int exitCode, int exitStatus)
{
    onStandardOutput(); // answers written just before the end still count
    onStandardError();
    if (m_shuttingDown)
        return;
    const bool crashed = exitStatus == QProcess::CrashExit;
    const QString localized = crashed
        ? QStringLiteral("Die Sprach-Engine ist abgestürzt.")
        : QStringLiteral("Die Sprach-Engine wurde unerwartet beendet (Exit-Code %1).").arg(exitCode);
    const QString full = QStringLiteral("engine host %1 %2; stderr: %3")
                             .arg(m_options.hostProgram,
                                  crashed ? QStringLiteral("crashed") : QStringLiteral("exited with code %1").arg(exitCode),
                                  stderrTail());
    markDead(Error::make(localized, full));
}

void WhisperEngine::onTimeout(qint64 id, qint64 timeoutMs)
{
    if (!m_pending.contains(id))
        return;
    // The host is stuck; it is stopped so that a late answer can never be taken for another.
    markDead(Error::make(QStringLiteral("Die Sprach-Engine antwortet nicht (keine Antwort nach %1 s).").arg(timeoutMs / 1000),
                         QStringLiteral("engine host timed out after %1 ms; stderr: %2").arg(timeoutMs).arg(stderrTail())));
    if (m_process)
        m_process->kill();
}

void WhisperEngine::markDead(const Error& error)
{
    const bool wasAlive = !m_deathError.has_value();
    if (wasAlive)
        m_deathError = error;
    const auto pending = std::exchange(m_pending, {});
    for (Pending p : pending) {
        m_clock->cancelCall(p.timer);
        p.answer.set(Result<QJsonObject>(*m_deathError));
    }
    if (wasAlive && !m_shuttingDown)
        Q_EMIT hostDied(error.localizedDescription);
}

void WhisperEngine::setDeathHandler(DeathHandler handler)
{
    connect(this, &WhisperEngine::hostDied, this, [handler = std::move(handler)](const QString& message) { handler(message); });
}

void WhisperEngine::shutDown()
{
    m_shuttingDown = true;
    markDead(Error::make(QStringLiteral("Die Sprach-Engine wurde beendet."), QStringLiteral("engine shut down")));
    // A quit would wait behind the transcription in the middle (seen: a 30 s window of the
    // large model kept a host running for many seconds). Nobody wants its answer: it is killed.
    if (QProcess* process = letGoOfHost())
        process->kill();
}

QProcess* WhisperEngine::letGoOfHost()
{
    if (!m_process)
        return nullptr;
    QProcess* process = std::exchange(m_process, nullptr);
    disconnect(process, nullptr, this, nullptr);
    if (process->state() == QProcess::NotRunning) {
        delete process;
        return nullptr;
    }
    // The process object outlives this engine until the host is gone.
    process->setParent(nullptr);
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    return process;
}

void WhisperEngine::shutDownHost()
{
    m_shuttingDown = true;
    QProcess* process = letGoOfHost();
    if (!process)
        return;
    // Let the host end on its own (quit, then the end of its input) without waiting for it here.
    process->write(QByteArrayLiteral("{\"id\":0,\"op\":\"quit\"}\n"));
    process->closeWriteChannel();
    QTimer::singleShot(kQuitGraceMs, process, [process] { process->kill(); });
}

qint64 WhisperEngine::hostProcessId() const
{
    return m_process ? m_process->processId() : 0;
}
