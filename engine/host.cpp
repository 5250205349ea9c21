// Sprechwerk's speech engine host: whisper.cpp (as engine/install.sh built it for this
// machine) in a process of its own, so that a crash inside the engine never takes the app
// down with it.
//
// Protocol: one JSON object per line on stdin, one answer per line on stdout, in order.
//   {"id":1,"op":"load","model":"/path/model.bin","threads":2}
//     → {"id":1,"ok":true,"model":{...header...},"timings":{"checkMs":..,"loadMs":..}}
//   {"id":2,"op":"transcribe","wav":"/path/take.wav","language":"de","audioCtx":500,
//    "maxTokens":0,"initialPrompt":"","fromSample":0,"sampleCount":240000,"temperatureFallback":true}
//     (fromSample/sampleCount, both optional, pick a piece of a take that may still be
//      growing: a data size of 0 in its header means "to the end of the file";
//      padToSamples, optional, adds silence after shorter input up to that many samples:
//      whisper.cpp gives no text at all for less than about one second;
//      temperatureFallback, optional, false only for benchmarks on generated models)
//     → {"id":2,"ok":true,"segments":[{"text":" Hallo.","from":0,"to":1200}],
//        "timings":{"readMs":..,"engineMs":..,"audioSeconds":..,"audioCtx":..}}
//   {"id":3,"op":"quit"} → {"id":3,"ok":true}, then the host exits.
//   Any failure: {"id":N,"ok":false,"error":"<short German sentence>"}.
// Requests run one at a time, in arrival order: two transcriptions in parallel each run at
// half speed and finish later than one after the other. The library's logs go to stderr.
// When stdin closes (the app quit or died), the host exits at once, also in the middle of a
// transcription.
//
// For benchmarks only, two environment variables change how the engine decodes:
// SPRECHWERK_ENGINE_FLASH_ATTN=0 turns flash attention off, SPRECHWERK_ENGINE_BEAM_SIZE=N
// decodes with N beams (1: greedy). The app never sets them.

#include "transcription/ModelFileCheck.h"

#include <whisper.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMaxThreads = 64;
constexpr qsizetype kMaxPromptLength = 4096;
constexpr int kSampleRate = 16000;
// Padding is for input under the engine's minimum; more than one window of it is no request.
constexpr qint64 kMaxPadSamples = 30 * kSampleRate;
constexpr int kDefaultBeamSize = 5;
constexpr int kMaxBeamSize = 8;
constexpr quint16 kWaveFormatPcm = 1;
constexpr quint16 kWaveFormatExtensible = 0xfffe;
// JavaScript's largest exact integer: the protocol's numbers are JSON numbers.
constexpr double kMaxSafeInteger = 9007199254740991.0;

// A request that cannot be served; its text goes to the app as it is.
struct RequestError {
    QString text;
};

[[noreturn]] void refuse(const QString& text)
{
    throw RequestError{text};
}

double msSince(std::chrono::steady_clock::time_point start)
{
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return std::round(ms * 100.0) / 100.0;
}

// A whole JSON number, as JavaScript's Number.isInteger would take it.
std::optional<qint64> integerOf(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > kMaxSafeInteger)
        return std::nullopt;
    return qint64(d);
}

int envInt(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

// ---- The take -------------------------------------------------------------------------

struct Take {
    std::vector<float> pcm;
    double seconds = 0;
};

quint16 le16(const QByteArray& bytes, qsizetype at)
{
    return qFromLittleEndian<quint16>(bytes.constData() + at);
}

quint32 le32(const QByteArray& bytes, qsizetype at)
{
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

bool isAscii(const QByteArray& bytes, qsizetype at, qsizetype n)
{
    for (qsizetype i = at; i < at + n; ++i)
        if (uchar(bytes[i]) >= 0x80)
            return false;
    return true;
}

// A stretch of a take in samples: where it starts and how many.
struct Piece {
    qint64 from = 0;
    qint64 count = 0;
};

// Reads a take (RIFF/WAVE, 16-bit PCM, mono, 16 kHz), or the piece of it, into the floats the
// engine wants. Only the chunk headers and the samples asked for are read: a piece of a long
// take costs what the piece costs. The chunks are walked in file order. A data size larger
// than the file (a header that was never completed) is cut back to the file; so is a size of
// 0 with samples behind it, which is how a streaming writer leaves the header until it
// finishes. The engine makes up text for empty input, so anything without samples is refused.
Take readTake(const QString& path, const std::optional<Piece>& piece)
{
    const QFileInfo info(path);
    if (!info.exists())
        refuse(QStringLiteral("Die Aufnahme fehlt: ") + path);
    if (info.isDir())
        refuse(QStringLiteral("Der Aufnahmepfad ist ein Ordner: ") + path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        refuse(QStringLiteral("Die Aufnahme ist nicht lesbar (%1): %2").arg(file.errorString(), path));
    const qint64 fileSize = file.size();
    if (fileSize == 0)
        refuse(QStringLiteral("Die Aufnahme ist leer."));
    const QByteArray head = file.read(12);
    if (head.size() < 12 || !head.startsWith("RIFF") || head.mid(8, 4) != "WAVE")
        refuse(QStringLiteral("Die Aufnahme ist keine WAV-Datei."));

    struct Format {
        quint16 tag, channels, bits;
        quint32 rate;
    };
    std::optional<Format> format;
    qint64 start = -1;
    qint64 end = -1;
    qint64 offset = 12;
    while (offset + 8 <= fileSize && file.seek(offset)) {
        const QByteArray chunk = file.read(8);
        if (chunk.size() < 8 || !isAscii(chunk, 0, 4))
            break;
        const QByteArray id = chunk.left(4);
        const qint64 size = le32(chunk, 4);
        const qint64 body = offset + 8;
        if (id == "fmt ") {
            const QByteArray fmt = file.read(std::min<qint64>(size, 40));
            if (size < 16 || fmt.size() < 16)
                refuse(QStringLiteral("Die WAV-Datei hat einen beschädigten Format-Abschnitt."));
            format = Format{le16(fmt, 0), le16(fmt, 2), le16(fmt, 14), le32(fmt, 4)};
            // The sub-format GUID of an extensible header begins with the real format tag.
            if (format->tag == kWaveFormatExtensible && size >= 40 && fmt.size() >= 26)
                format->tag = le16(fmt, 24);
        } else if (id == "data") {
            start = body;
            end = (size == 0 || body + size > fileSize) ? fileSize : body + size;
            break;
        }
        offset = body + size + size % 2;
    }
    if (start < 0)
        refuse(QStringLiteral("Die WAV-Datei enthält keine Audiodaten."));
    // Without a format chunk the take's own format is assumed, as the level meter does.
    if (format && (format->tag != kWaveFormatPcm || format->bits != 16 || format->channels != 1 || format->rate != kSampleRate))
        refuse(QStringLiteral("WAV-Format nicht unterstützt (erwartet: PCM 16 Bit, mono, 16 kHz; erhalten: Typ %1, "
                              "%2 Bit, %3 Kanäle, %4 Hz).")
                   .arg(format->tag)
                   .arg(format->bits)
                   .arg(format->channels)
                   .arg(format->rate));
    const qint64 n = (end - start) / 2; // a trailing odd byte is not a sample
    if (n == 0)
        refuse(QStringLiteral("Die Aufnahme enthält keine Audiodaten."));
    qint64 from = 0;
    qint64 count = n;
    if (piece) {
        if (piece->from + piece->count > n)
            refuse(QStringLiteral("Das Teilstück reicht über das Ende der Aufnahme hinaus."));
        from = piece->from;
        count = piece->count;
    }
    if (!file.seek(start + 2 * from))
        refuse(QStringLiteral("Die Aufnahme ist nicht lesbar (%1): %2").arg(file.errorString(), path));
    const QByteArray bytes = file.read(2 * count);
    if (bytes.size() != 2 * count)
        refuse(QStringLiteral("Die Aufnahme ist nicht lesbar (%1): %2").arg(file.errorString(), path));
    Take take;
    take.pcm.resize(size_t(count));
    for (qint64 i = 0; i < count; ++i)
        take.pcm[size_t(i)] = float(qFromLittleEndian<qint16>(bytes.constData() + 2 * i)) / 32768.0f;
    take.seconds = double(count) / kSampleRate;
    return take;
}

// A request's value as its messages show it, written as the host before this one (JavaScript)
// wrote it, so that the texts stay the same.
QString displayed(const QJsonValue& value)
{
    if (value.isUndefined())
        return QStringLiteral("undefined");
    if (value.isNull())
        return QStringLiteral("null");
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return QString::number(value.toDouble());
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return QStringLiteral("[object Object]");
}

// ---- The engine ---------------------------------------------------------------------------

class Engine {
public:
    ~Engine() { unload(); }

    QJsonObject load(const QJsonObject& req)
    {
        const QJsonValue modelValue = req.value(QStringLiteral("model"));
        if (!modelValue.isString() || modelValue.toString().isEmpty())
            refuse(QStringLiteral("Kein Modellpfad angegeben."));
        int threads = int(std::max(1u, std::thread::hardware_concurrency()));
        if (req.contains(QStringLiteral("threads"))) {
            const auto n = integerOf(req.value(QStringLiteral("threads")));
            if (!n || *n < 1 || *n > kMaxThreads)
                refuse(QStringLiteral("Ungültige Anzahl Threads."));
            threads = int(*n);
        }
        const QString path = modelValue.toString();

        const auto checkStart = std::chrono::steady_clock::now();
        const ModelFileCheck::Info info = checkModel(path);
        const double checkMs = msSince(checkStart);

        unload();
        const auto loadStart = std::chrono::steady_clock::now();
        whisper_context_params params = whisper_context_default_params();
        params.use_gpu = false;
        params.flash_attn = envInt("SPRECHWERK_ENGINE_FLASH_ATTN", 1) != 0;
        const QByteArray localPath = QFile::encodeName(path);
        m_ctx = whisper_init_from_file_with_params_no_state(localPath.constData(), params);
        if (!m_ctx)
            refuse(QStringLiteral("Das Sprachmodell konnte nicht geladen werden."));
        // The first request's state is made now, so that a lack of memory shows at the load.
        m_state = whisper_init_state(m_ctx);
        m_stateUsed = false;
        if (!m_state) {
            unload();
            refuse(QStringLiteral("Für das Sprachmodell ist nicht genug Speicher frei."));
        }
        m_threads = threads;
        m_nAudioCtx = info.nAudioCtx;
        const QJsonObject model{
            {QStringLiteral("nVocab"), info.nVocab},
            {QStringLiteral("nAudioCtx"), info.nAudioCtx},
            {QStringLiteral("nAudioState"), info.nAudioState},
            {QStringLiteral("nAudioLayer"), info.nAudioLayer},
            {QStringLiteral("nTextLayer"), info.nTextLayer},
            {QStringLiteral("nMels"), info.nMels},
            {QStringLiteral("ftype"), info.ftype},
            {QStringLiteral("tensors"), info.tensors},
            {QStringLiteral("weightBytes"), info.weightBytes},
            {QStringLiteral("fileBytes"), info.fileBytes},
            {QStringLiteral("flashAttention"), params.flash_attn},
        };
        return {{QStringLiteral("model"), model},
                {QStringLiteral("timings"), QJsonObject{{QStringLiteral("checkMs"), checkMs},
                                                        {QStringLiteral("loadMs"), msSince(loadStart)}}}};
    }

    QJsonObject transcribe(const QJsonObject& req)
    {
        if (!m_ctx)
            refuse(QStringLiteral("Es ist kein Sprachmodell geladen."));
        const QJsonValue wav = req.value(QStringLiteral("wav"));
        if (!wav.isString() || wav.toString().isEmpty())
            refuse(QStringLiteral("Keine Aufnahme angegeben."));
        Request r = requestOf(req);

        const auto readStart = std::chrono::steady_clock::now();
        const Take take = readTake(wav.toString(), r.piece);
        const float* samples = take.pcm.data();
        qint64 count = qint64(take.pcm.size());
        const double readMs = msSince(readStart);
        std::vector<float> padded;
        if (count < r.padTo) {
            padded.assign(samples, samples + count);
            padded.resize(size_t(r.padTo), 0.0f);
            samples = padded.data();
            count = r.padTo;
        }

        const auto engineStart = std::chrono::steady_clock::now();
        // whisper.cpp leaves parts of a used state behind (the first decoder's random
        // generator, the decoders' caches): the same take twice on one state gave different
        // texts and times. So every request after the first starts on a fresh state; the old
        // one is freed first, so that there is never more than one.
        if (m_stateUsed) {
            whisper_free_state(m_state);
            m_state = whisper_init_state(m_ctx);
            if (!m_state) {
                unload();
                refuse(QStringLiteral("Für das Sprachmodell ist nicht genug Speicher frei."));
            }
        }
        m_stateUsed = true;
        if (whisper_full_with_state(m_ctx, m_state, r.params, samples, int(count)) != 0)
            refuse(QStringLiteral("Die Sprach-Engine ist bei der Transkription gescheitert."));
        const double engineMs = msSince(engineStart);

        QJsonArray segments;
        const int n = whisper_full_n_segments_from_state(m_state);
        for (int i = 0; i < n; ++i) {
            // Segment times come in hundredths of a second.
            segments.append(QJsonObject{
                {QStringLiteral("text"), QString::fromUtf8(whisper_full_get_segment_text_from_state(m_state, i))},
                {QStringLiteral("from"), qint64(whisper_full_get_segment_t0_from_state(m_state, i) * 10)},
                {QStringLiteral("to"), qint64(whisper_full_get_segment_t1_from_state(m_state, i) * 10)},
            });
        }
        return {{QStringLiteral("segments"), segments},
                {QStringLiteral("timings"), QJsonObject{{QStringLiteral("readMs"), readMs},
                                                        {QStringLiteral("engineMs"), engineMs},
                                                        {QStringLiteral("audioSeconds"), take.seconds},
                                                        {QStringLiteral("audioCtx"), r.params.audio_ctx}}}};
    }

private:
    // The parameters own the texts they point to.
    struct Request {
        whisper_full_params params;
        QByteArray language;
        QByteArray prompt;
        std::optional<Piece> piece;
        qint64 padTo = 0;
    };

    // The file is walked before whisper.cpp sees it: its loader trusts the file and takes the
    // whole process down on a truncated or foreign one.
    static ModelFileCheck::Info checkModel(const QString& path)
    {
        const QFileInfo file(path);
        if (!file.exists())
            refuse(QStringLiteral("Die Modelldatei fehlt: ") + path);
        if (file.isDir())
            refuse(QStringLiteral("Der Modellpfad ist ein Ordner, keine Datei: ") + path);
        if (!file.isFile())
            refuse(QStringLiteral("Der Modellpfad ist keine gewöhnliche Datei: ") + path);
        if (!file.isReadable())
            refuse(QStringLiteral("Die Modelldatei ist nicht lesbar (keine Berechtigung): ") + path);
        if (file.size() == 0)
            refuse(QStringLiteral("Die Modelldatei ist leer: ") + path);
        const Result<ModelFileCheck::Info> checked = ModelFileCheck::check(path);
        if (!checked.ok())
            refuse(checked.error().localizedDescription);
        return checked.value();
    }

    Request requestOf(const QJsonObject& req) const
    {
        const int beamSize = std::clamp(envInt("SPRECHWERK_ENGINE_BEAM_SIZE", kDefaultBeamSize), 1, kMaxBeamSize);
        Request r{whisper_full_default_params(beamSize > 1 ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY), {}, {}, {}, 0};
        whisper_full_params& p = r.params;
        p.beam_search.beam_size = beamSize;
        p.n_threads = m_threads;
        // The one state serves every request: the previous take's text must not become this
        // one's prompt.
        p.no_context = true;
        p.print_progress = false;
        p.print_realtime = false;
        p.print_timestamps = false;
        p.print_special = false;

        // No language means German, the product's language: "auto" first runs a full 30 s encode.
        // The engine takes an unknown code without complaint and then decodes with a meaningless
        // language token, so codes are checked here.
        const QJsonValue language = req.value(QStringLiteral("language"));
        r.language = QByteArrayLiteral("de");
        if (!language.isUndefined() && !language.isNull()) {
            const QString code = language.isString() ? language.toString() : QString();
            if (code != QStringLiteral("auto") && (code.isEmpty() || code.size() > 8 || whisper_lang_id(code.toLatin1().constData()) < 0))
                refuse(QStringLiteral("Unbekannte Sprache „%1“.").arg(displayed(language).left(20)));
            r.language = code.toLatin1();
        }
        p.language = r.language.constData();
        p.detect_language = false;

        if (req.contains(QStringLiteral("audioCtx"))) {
            const auto ctx = integerOf(req.value(QStringLiteral("audioCtx")));
            if (!ctx || *ctx < 0)
                refuse(QStringLiteral("Ungültiger Audio-Kontext."));
            // 0 is the engine's own choice: the model's full window. More than that does not exist.
            if (*ctx > 0)
                p.audio_ctx = int(std::min<qint64>(*ctx, m_nAudioCtx));
        }
        if (req.contains(QStringLiteral("maxTokens"))) {
            const auto tokens = integerOf(req.value(QStringLiteral("maxTokens")));
            if (!tokens || *tokens < 0 || *tokens > INT_MAX)
                refuse(QStringLiteral("Ungültiges Token-Limit."));
            if (*tokens > 0)
                p.max_tokens = int(*tokens);
        }
        // Whisper decodes a window again at rising temperatures (up to five more runs) when the
        // result looks unlikely. Real speech rarely needs that; the repeated nonsense of a model
        // with random weights fails the check on every long answer, which adds engine time that a
        // real model does not spend. Benchmarks on generated models turn it off; the product
        // never sends this.
        if (req.contains(QStringLiteral("temperatureFallback"))) {
            const QJsonValue fallback = req.value(QStringLiteral("temperatureFallback"));
            if (!fallback.isBool())
                refuse(QStringLiteral("Ungültige Angabe zum Temperatur-Rückfall."));
            if (!fallback.toBool())
                p.temperature_inc = 0;
        }
        const QJsonValue prompt = req.value(QStringLiteral("initialPrompt"));
        if (!prompt.isUndefined() && prompt != QJsonValue(QString())) {
            if (!prompt.isString() || prompt.toString().size() > kMaxPromptLength)
                refuse(QStringLiteral("Ungültiger Start-Prompt."));
            r.prompt = prompt.toString().toUtf8();
            p.initial_prompt = r.prompt.constData();
        }

        // The stretch of the take that the request asks for; none means the whole take.
        const bool hasFrom = req.contains(QStringLiteral("fromSample"));
        const bool hasCount = req.contains(QStringLiteral("sampleCount"));
        if (hasFrom || hasCount) {
            const auto from = hasFrom ? integerOf(req.value(QStringLiteral("fromSample"))) : std::optional<qint64>(0);
            const auto count = integerOf(req.value(QStringLiteral("sampleCount")));
            if (!from || *from < 0 || !count || *count < 1 || *count > INT_MAX)
                refuse(QStringLiteral("Ungültiges Teilstück der Aufnahme."));
            r.piece = Piece{*from, *count};
        }
        if (req.contains(QStringLiteral("padToSamples"))) {
            const auto padTo = integerOf(req.value(QStringLiteral("padToSamples")));
            if (!padTo || *padTo < 0 || *padTo > kMaxPadSamples)
                refuse(QStringLiteral("Ungültige Auffüllung der Aufnahme."));
            r.padTo = *padTo;
        }
        return r;
    }

    void unload()
    {
        if (m_state)
            whisper_free_state(m_state);
        if (m_ctx)
            whisper_free(m_ctx);
        m_state = nullptr;
        m_ctx = nullptr;
    }

    whisper_context* m_ctx = nullptr;
    whisper_state* m_state = nullptr;
    bool m_stateUsed = false;
    int m_threads = 1;
    int m_nAudioCtx = 0;
};

// ---- The line protocol ---------------------------------------------------------------------

void send(const QJsonObject& message)
{
    const QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
    // Nobody is left to read an answer: stop.
    if (std::fwrite(line.constData(), 1, size_t(line.size()), stdout) != size_t(line.size()) || std::fflush(stdout) != 0)
        _exit(0);
}

// Lines read on their own thread: a closed input ends the host at once, also while the
// engine is in the middle of a take that nobody will read.
class Input {
public:
    Input()
    {
        std::thread([this] {
            std::string line;
            while (std::getline(std::cin, line)) {
                std::lock_guard lock(m_mutex);
                m_lines.push_back(std::move(line));
                m_ready.notify_one();
            }
            _exit(0);
        }).detach();
    }

    std::string next()
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [this] { return !m_lines.empty(); });
        std::string line = std::move(m_lines.front());
        m_lines.pop_front();
        return line;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::string> m_lines;
};

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);
    Engine engine;
    Input input;
    while (true) {
        const QByteArray line = QByteArray::fromStdString(input.next());
        if (line.trimmed().isEmpty())
            continue;
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            send({{QStringLiteral("id"), QJsonValue::Null}, {QStringLiteral("ok"), false},
                  {QStringLiteral("error"), QStringLiteral("Ungültige Anfrage (kein JSON).")}});
            continue;
        }
        if (!document.isObject()) {
            send({{QStringLiteral("id"), QJsonValue::Null}, {QStringLiteral("ok"), false},
                  {QStringLiteral("error"), QStringLiteral("Ungültige Anfrage.")}});
            continue;
        }
        const QJsonObject req = document.object();
        const QJsonValue id = req.value(QStringLiteral("id")).isUndefined() ? QJsonValue(QJsonValue::Null) : req.value(QStringLiteral("id"));
        const QString op = displayed(req.value(QStringLiteral("op")));
        QJsonObject answer;
        try {
            if (op == QStringLiteral("load"))
                answer = engine.load(req);
            else if (op == QStringLiteral("transcribe"))
                answer = engine.transcribe(req);
            else if (op != QStringLiteral("quit"))
                refuse(QStringLiteral("Unbekannte Anfrage: ") + op);
            answer.insert(QStringLiteral("ok"), true);
        } catch (const RequestError& e) {
            answer = {{QStringLiteral("ok"), false}, {QStringLiteral("error"), e.text}};
        } catch (const std::exception& e) {
            std::fprintf(stderr, "engine host: %s\n", e.what());
            answer = {{QStringLiteral("ok"), false},
                      {QStringLiteral("error"), QStringLiteral("Interner Fehler der Sprach-Engine: ") + QString::fromLocal8Bit(e.what())}};
        }
        answer.insert(QStringLiteral("id"), id);
        send(answer);
        if (op == QStringLiteral("quit"))
            _exit(0);
    }
}
