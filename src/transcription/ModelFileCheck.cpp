#include "transcription/ModelFileCheck.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QSet>
#include <QtEndian>
#include <cstring>
#include <map>
#include <optional>

namespace {

constexpr quint32 kGgmlMagic = 0x67676d6c; // "ggml"
// Quantized files store ftype + 1000 × the quantization version.
constexpr int kQuantVersionFactor = 1000;
// n_fft / 2 + 1 for whisper's 400-point FFT.
constexpr int kMelBins = 201;
constexpr int kMaxNameLength = 256;
constexpr int kMaxTokenLength = 4096;
// Whisper's tokenizer has 51864 tokens (English only) or 51865/51866 (multilingual); the loader
// derives the special tokens' ids from this count, so another count would misplace them.
constexpr int kMinWhisperVocab = 51864;
constexpr int kMaxWhisperVocab = 52000;
// Every released Whisper model has these contexts, and the engine relies on them: 30 s of audio
// is 3000 mel frames, halved by the second convolution, and the decoder reads 448 tokens. A
// file with other ones may load but crashes the engine at the first dictation.
constexpr int kWhisperAudioCtx = 1500;
constexpr int kWhisperTextCtx = 448;
// Bounds no released model comes near; they stop a random header from asking for absurd sizes
// before the walk reaches a contradiction.
constexpr int kMaxState = 1 << 14;
constexpr int kMaxLayers = 256;
constexpr int kMaxCtx = 1 << 16;
constexpr int kMaxMels = 512;
// The read window.
constexpr qint64 kWindowBytes = 64 * 1024;

struct TensorType {
    int size;  // bytes per block
    int block; // values per block
};

// ggml tensor types the loader can hold.
const std::map<int, TensorType> kTypes = {
    {0, {4, 1}},     {1, {2, 1}},     {2, {18, 32}},   {3, {20, 32}},   {6, {22, 32}},
    {7, {24, 32}},   {8, {34, 32}},   {10, {84, 256}}, {11, {110, 256}}, {12, {144, 256}},
    {13, {176, 256}}, {14, {210, 256}}, {30, {2, 1}},
};

// File ftype → the tensor type of the large weight matrices; ggml aborts on any other value.
const std::map<int, int> kFtypeToType = {{1, 1}, {2, 2}, {3, 3}, {7, 8}, {8, 6}, {9, 7}, {10, 10},
                                         {11, 11}, {12, 12}, {13, 13}, {14, 14}, {24, 30}};

const QString kDamaged = QStringLiteral("Die Modelldatei ist beschädigt oder unvollständig");

struct Failure {
    QString text;
};

QString damaged(const QString& detail)
{
    return kDamaged + QStringLiteral(" (") + detail + QStringLiteral(").");
}

class Reader {
public:
    Reader(QFile& file, qint64 size) : m_file(file), m_size(size) {}

    qint64 pos() const { return m_pos; }
    qint64 size() const { return m_size; }

    // Empty optional on a short file; the caller names what was being read.
    std::optional<QByteArray> bytes(qint64 n, const QString& what)
    {
        if (n < 0 || m_pos + n > m_size)
            throw Failure{damaged(QStringLiteral("endet vorzeitig in ") + what)};
        if (m_pos < m_bufStart || m_pos + n > m_bufStart + m_buf.size()) {
            if (!m_file.seek(m_pos))
                throw Failure{damaged(QStringLiteral("Lesefehler in ") + what)};
            m_buf = m_file.read(std::max(n, std::min(kWindowBytes, m_size - m_pos)));
            m_bufStart = m_pos;
            if (m_buf.size() < n)
                throw Failure{damaged(QStringLiteral("Lesefehler in ") + what)};
        }
        QByteArray out = m_buf.mid(m_pos - m_bufStart, n);
        m_pos += n;
        return out;
    }

    qint32 i32(const QString& what)
    {
        const QByteArray b = *bytes(4, what);
        return qFromLittleEndian<qint32>(b.constData());
    }
    quint32 u32(const QString& what)
    {
        const QByteArray b = *bytes(4, what);
        return qFromLittleEndian<quint32>(b.constData());
    }
    void skip(qint64 n, const QString& what)
    {
        if (n < 0 || m_pos + n > m_size)
            throw Failure{damaged(QStringLiteral("endet vorzeitig in ") + what)};
        m_pos += n;
    }

private:
    QFile& m_file;
    qint64 m_size;
    qint64 m_pos = 0;
    QByteArray m_buf;
    qint64 m_bufStart = 0;
};

struct Header {
    int nVocab, nAudioCtx, nAudioState, nAudioHead, nAudioLayer, nTextCtx, nTextState, nTextHead, nTextLayer, nMels,
        ftype;
};

void inRange(int value, int min, int max, const char* field)
{
    if (value < min || value > max)
        throw Failure{damaged(QStringLiteral("unplausibler Kopfwert %1=%2").arg(QLatin1String(field)).arg(value))};
}

struct Expected {
    QList<qint64> ne; // fastest first
    int type;
};

// The tensors the loader creates for these dimensions.
QHash<QString, Expected> expectedTensors(const Header& h, int wtype)
{
    constexpr int kF32 = 0;
    constexpr int kF16 = 1; // convolutions are f16 in every non-f32 model
    QHash<QString, Expected> map;
    auto add = [&map](const QString& name, QList<qint64> ne, int type) { map.insert(name, {std::move(ne), type}); };
    auto norm = [&add](const QString& prefix, qint64 n) {
        add(prefix + QStringLiteral(".weight"), {n}, kF32);
        add(prefix + QStringLiteral(".bias"), {n}, kF32);
    };
    auto attention = [&add, wtype](const QString& p, qint64 n) {
        add(p + QStringLiteral(".query.weight"), {n, n}, wtype);
        add(p + QStringLiteral(".query.bias"), {n}, kF32);
        add(p + QStringLiteral(".key.weight"), {n, n}, wtype);
        add(p + QStringLiteral(".value.weight"), {n, n}, wtype);
        add(p + QStringLiteral(".value.bias"), {n}, kF32);
        add(p + QStringLiteral(".out.weight"), {n, n}, wtype);
        add(p + QStringLiteral(".out.bias"), {n}, kF32);
    };
    auto mlp = [&add, &norm, wtype](const QString& p, qint64 n) {
        norm(p + QStringLiteral(".mlp_ln"), n);
        add(p + QStringLiteral(".mlp.0.weight"), {n, 4 * n}, wtype);
        add(p + QStringLiteral(".mlp.0.bias"), {4 * n}, kF32);
        add(p + QStringLiteral(".mlp.2.weight"), {4 * n, n}, wtype);
        add(p + QStringLiteral(".mlp.2.bias"), {n}, kF32);
    };
    const qint64 s = h.nAudioState;
    const qint64 t = h.nTextState;
    add(QStringLiteral("encoder.positional_embedding"), {s, h.nAudioCtx}, kF32);
    add(QStringLiteral("encoder.conv1.weight"), {3, h.nMels, s}, kF16);
    add(QStringLiteral("encoder.conv1.bias"), {1, s}, kF32);
    add(QStringLiteral("encoder.conv2.weight"), {3, s, s}, kF16);
    add(QStringLiteral("encoder.conv2.bias"), {1, s}, kF32);
    norm(QStringLiteral("encoder.ln_post"), s);
    for (int i = 0; i < h.nAudioLayer; ++i) {
        const QString p = QStringLiteral("encoder.blocks.%1").arg(i);
        mlp(p, s);
        norm(p + QStringLiteral(".attn_ln"), s);
        attention(p + QStringLiteral(".attn"), s);
    }
    add(QStringLiteral("decoder.positional_embedding"), {t, h.nTextCtx}, kF32);
    add(QStringLiteral("decoder.token_embedding.weight"), {t, h.nVocab}, wtype);
    norm(QStringLiteral("decoder.ln"), t);
    for (int i = 0; i < h.nTextLayer; ++i) {
        const QString p = QStringLiteral("decoder.blocks.%1").arg(i);
        mlp(p, t);
        norm(p + QStringLiteral(".attn_ln"), t);
        attention(p + QStringLiteral(".attn"), t);
        norm(p + QStringLiteral(".cross_attn_ln"), t);
        attention(p + QStringLiteral(".cross_attn"), t);
    }
    return map;
}

// Trailing dimensions of 1 are equivalent: ggml pads shapes to four dimensions with 1.
bool sameShape(const QList<qint64>& a, const QList<qint64>& b)
{
    const qsizetype n = std::max(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i)
        if (a.value(i, 1) != b.value(i, 1))
            return false;
    return true;
}

ModelFileCheck::Info walk(QFile& file, const QString& path)
{
    const qint64 size = file.size();
    if (size == 0)
        throw Failure{QStringLiteral("Die Datei ist leer: ") + path};
    Reader r(file, size);
    if (size < 4 || r.u32(QStringLiteral("der Kennung")) != kGgmlMagic)
        throw Failure{QStringLiteral("Die Datei ist kein Whisper-Modell (ggml-Kennung fehlt): ") + path};

    Header h{};
    int* fields[] = {&h.nVocab, &h.nAudioCtx, &h.nAudioState, &h.nAudioHead, &h.nAudioLayer, &h.nTextCtx,
                     &h.nTextState, &h.nTextHead, &h.nTextLayer, &h.nMels, &h.ftype};
    for (int* field : fields)
        *field = r.i32(QStringLiteral("den Kopfdaten"));
    inRange(h.nVocab, kMinWhisperVocab, kMaxWhisperVocab, "n_vocab");
    inRange(h.nAudioCtx, 1, kMaxCtx, "n_audio_ctx");
    inRange(h.nAudioState, 1, kMaxState, "n_audio_state");
    inRange(h.nAudioHead, 1, kMaxState, "n_audio_head");
    inRange(h.nAudioLayer, 1, kMaxLayers, "n_audio_layer");
    inRange(h.nTextCtx, 1, kMaxCtx, "n_text_ctx");
    inRange(h.nTextState, 1, kMaxState, "n_text_state");
    inRange(h.nTextHead, 1, kMaxState, "n_text_head");
    inRange(h.nTextLayer, 1, kMaxLayers, "n_text_layer");
    inRange(h.nMels, 1, kMaxMels, "n_mels");
    if (h.nAudioCtx != kWhisperAudioCtx || h.nTextCtx != kWhisperTextCtx)
        throw Failure{QStringLiteral("Die Datei ist kein lauffähiges Whisper-Modell (Kontextlängen %1 und %2 statt %3 und %4): ")
                          .arg(h.nAudioCtx)
                          .arg(h.nTextCtx)
                          .arg(kWhisperAudioCtx)
                          .arg(kWhisperTextCtx)
                      + path};
    // The loader asserts equal widths, and attention splits the width evenly over the heads.
    if (h.nTextState != h.nAudioState)
        throw Failure{damaged(QStringLiteral("Encoder- und Decoder-Breite verschieden"))};
    if (h.nAudioState % h.nAudioHead != 0 || h.nTextState % h.nTextHead != 0)
        throw Failure{damaged(QStringLiteral("Breite nicht durch die Zahl der Köpfe teilbar"))};
    if (h.ftype < 0)
        throw Failure{damaged(QStringLiteral("unbekannter Gewichtstyp %1").arg(h.ftype))};
    const int baseFtype = h.ftype % kQuantVersionFactor;
    // An all-f32 model aborts inside ggml's graph code.
    if (baseFtype == 0)
        throw Failure{QStringLiteral("Das Modell ist ein reines f32-Modell; das wird nicht unterstützt "
                                     "(bitte f16 oder quantisiert verwenden).")};
    const auto wtypeIt = kFtypeToType.find(baseFtype);
    if (wtypeIt == kFtypeToType.end())
        throw Failure{QStringLiteral("Der Gewichtstyp des Modells wird nicht unterstützt (ftype %1).").arg(h.ftype)};
    const int wtype = wtypeIt->second;

    const QString mel = QStringLiteral("den Mel-Filtern");
    const int nMel = r.i32(mel);
    const int nFft = r.i32(mel);
    // The spectrogram is computed with these filters and fed to a convolution sized by n_mels.
    if (nMel != h.nMels || nFft != kMelBins)
        throw Failure{damaged(QStringLiteral("Mel-Filter passen nicht zum Modell"))};
    r.skip(qint64(nMel) * nFft * 4, mel);

    const QString vocab = QStringLiteral("dem Vokabular");
    const int nTokens = r.i32(vocab);
    inRange(nTokens, 1, h.nVocab, "Vokabulargröße");
    bool hasSpace = false;
    for (int i = 0; i < nTokens; ++i) {
        const quint32 len = r.u32(vocab);
        if (len > quint32(kMaxTokenLength))
            throw Failure{damaged(QStringLiteral("unplausibles Vokabular"))};
        if (len == 1) {
            if (r.bytes(1, vocab)->at(0) == ' ')
                hasSpace = true;
        } else {
            r.skip(len, vocab);
        }
    }
    // The decoder looks this token up by its text and aborts without it.
    if (!hasSpace)
        throw Failure{damaged(QStringLiteral("Vokabular ohne Leerzeichen-Token"))};

    const QHash<QString, Expected> expected = expectedTensors(h, wtype);
    QSet<QString> seen;
    qint64 weightBytes = 0;
    const QString table = QStringLiteral("der Tensortabelle");
    while (r.pos() < r.size()) {
        const int nDims = r.i32(table);
        const int nameLen = r.i32(table);
        const int ttype = r.i32(table);
        if (nDims < 1 || nDims > 4 || nameLen < 1 || nameLen > kMaxNameLength)
            throw Failure{damaged(QStringLiteral("ungültiger Tensor-Eintrag"))};
        QList<qint64> ne;
        for (int i = 0; i < nDims; ++i) {
            const int n = r.i32(table);
            if (n < 1)
                throw Failure{damaged(QStringLiteral("ungültige Tensorgröße"))};
            ne.append(n);
        }
        const QString name = QString::fromLatin1(*r.bytes(nameLen, table));
        const auto want = expected.constFind(name);
        if (want == expected.constEnd())
            throw Failure{damaged(QStringLiteral("unbekannter Tensor „%1“").arg(name))};
        if (seen.contains(name))
            throw Failure{damaged(QStringLiteral("Tensor „%1“ doppelt").arg(name))};
        seen.insert(name);
        if (!sameShape(ne, want->ne))
            throw Failure{damaged(QStringLiteral("Tensor „%1“ hat die falsche Form").arg(name))};
        const auto type = kTypes.find(ttype);
        if (ttype != want->type || type == kTypes.end())
            throw Failure{damaged(QStringLiteral("Tensor „%1“ hat den falschen Typ").arg(name))};
        if (ne.first() % type->second.block != 0)
            throw Failure{damaged(QStringLiteral("Tensor „%1“ passt nicht zu seinem Typ").arg(name))};
        qint64 count = 1;
        for (qint64 n : ne)
            count *= n;
        const qint64 bytes = count / type->second.block * type->second.size;
        r.skip(bytes, QStringLiteral("Tensor „%1“").arg(name));
        weightBytes += bytes;
    }
    // Without any tensor the loader takes the file for an empty test model and "loads" it; with
    // some missing, weights stay uninitialised. Both are refused.
    if (seen.size() != expected.size()) {
        if (seen.isEmpty())
            throw Failure{damaged(QStringLiteral("enthält keine Gewichte"))};
        throw Failure{damaged(QStringLiteral("%1 von %2 Tensoren fehlen").arg(expected.size() - seen.size()).arg(expected.size()))};
    }
    ModelFileCheck::Info info;
    info.nVocab = h.nVocab;
    info.nAudioCtx = h.nAudioCtx;
    info.nMels = h.nMels;
    info.nAudioLayer = h.nAudioLayer;
    info.nTextLayer = h.nTextLayer;
    info.nAudioState = h.nAudioState;
    info.ftype = h.ftype;
    info.tensors = int(seen.size());
    info.weightBytes = weightBytes;
    info.fileBytes = size;
    return info;
}

} // namespace

namespace ModelFileCheck {

Result<Info> check(const QString& path)
{
    const QFileInfo fileInfo(path);
    if (!fileInfo.exists())
        return Error::make(QStringLiteral("Die Datei fehlt: ") + path);
    if (fileInfo.isDir())
        return Error::make(QStringLiteral("Das ist ein Ordner, keine Datei: ") + path);
    if (!fileInfo.isFile())
        return Error::make(QStringLiteral("Das ist keine gewöhnliche Datei: ") + path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Error::make(QStringLiteral("Die Datei ist nicht lesbar (") + file.errorString() + QStringLiteral("): ") + path);
    try {
        return walk(file, path);
    } catch (const Failure& failure) {
        return Error::make(failure.text);
    }
}

} // namespace ModelFileCheck
