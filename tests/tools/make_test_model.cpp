// Writes a whisper.cpp model file (ggml format) with seeded random weights, so that the real
// engine path can be exercised without downloading a real model. The weights are noise, so the
// "transcript" is noise too, but it is the same noise for the same seed and audio.
//
//   make_test_model --out FILE [--seed N] [--preset tiny|large-v3-turbo] [--ftype f16|q8_0]
//                   [--audio-ctx N] [--text-ctx N]
//
// --audio-ctx and --text-ctx replace the preset's contexts (1500 and 448, as in every released
// model), for files that are consistent in themselves but no model the engine can run.
//
// tiny: state 64, one encoder and one decoder layer, 128 mels (about 8 MB, loads in
// milliseconds). large-v3-turbo: the real model's dimensions, for benchmarks.
//
// File layout (all integers int32 little-endian): magic, 11 header fields, mel filters,
// vocabulary, then every tensor as n_dims, name length, type, dims (fastest first), name, data.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

static_assert(std::endian::native == std::endian::little, "the model format is little-endian");

constexpr uint32_t kMagic = 0x67676d6c; // "ggml"
constexpr int32_t kMelBins = 201;       // n_fft / 2 + 1 for whisper's 400-point FFT
// The loader reads this many tokens from the file and adds the special tokens up to n_vocab.
constexpr int32_t kStoredTokens = 50257;
constexpr int32_t kQuantVersion = 2;    // stored as ftype + 1000 * version for quantized files
constexpr int kQ8Block = 32;            // values per q8_0 block: one f16 scale + 32 int8

enum GgmlType : int32_t { F32 = 0, F16 = 1, Q8_0 = 8 };

struct Dims {
    int32_t nVocab, nAudioCtx, nAudioState, nAudioHead, nAudioLayer;
    int32_t nTextCtx, nTextState, nTextHead, nTextLayer, nMels;
};

constexpr Dims kTiny{51866, 1500, 64, 2, 1, 448, 64, 2, 1, 128};
constexpr Dims kLargeV3Turbo{51866, 1500, 1280, 20, 32, 448, 1280, 20, 4, 128};

// splitmix64: fast, seedable and the same on every platform (std::distributions are not).
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t next()
    {
        uint64_t z = (m_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [-1, 1).
    float symmetric() { return float(double(next() >> 11) * 0x1.0p-53 * 2.0 - 1.0); }

private:
    uint64_t m_state;
};

uint16_t toHalf(float value)
{
    // IEEE 754 binary16 with round-to-nearest-even; weights here are small and finite.
    const uint32_t x = std::bit_cast<uint32_t>(value);
    const uint32_t sign = (x >> 16) & 0x8000u;
    int32_t exponent = int32_t((x >> 23) & 0xff) - 127 + 15;
    uint32_t mantissa = x & 0x7fffffu;
    if (exponent <= 0) {
        if (exponent < -10)
            return uint16_t(sign);
        mantissa |= 0x800000u;
        const int shift = 14 - exponent;
        uint32_t half = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (half & 1u)))
            ++half;
        return uint16_t(sign | half);
    }
    if (exponent >= 31)
        return uint16_t(sign | 0x7c00u);
    uint32_t half = (uint32_t(exponent) << 10) | (mantissa >> 13);
    const uint32_t rest = mantissa & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u)))
        ++half; // may carry into the exponent, which is the correct rounding
    return uint16_t(sign | half);
}

class Writer {
public:
    explicit Writer(const std::string& path) : m_buffer(std::make_unique<char[]>(kBufferSize))
    {
        m_out.rdbuf()->pubsetbuf(m_buffer.get(), kBufferSize);
        m_out.open(path, std::ios::binary | std::ios::trunc);
    }
    bool ok() const { return bool(m_out); }
    void i32(int32_t v) { bytes(&v, sizeof v); }
    void u32(uint32_t v) { bytes(&v, sizeof v); }
    void f32(float v) { bytes(&v, sizeof v); }
    void bytes(const void* data, size_t size)
    {
        m_out.write(static_cast<const char*>(data), std::streamsize(size));
        m_written += size;
    }
    uint64_t written() const { return m_written; }
    bool finish()
    {
        m_out.flush();
        m_out.close();
        return !m_out.fail();
    }

private:
    static constexpr size_t kBufferSize = 1 << 20;
    std::unique_ptr<char[]> m_buffer;
    std::ofstream m_out;
    uint64_t m_written = 0;
};

// Triangular filters spread over the FFT bins: shaped like real mel filters, which keeps the
// encoder's input in a sensible range.
void writeMelFilters(Writer& w, int32_t nMels)
{
    w.i32(nMels);
    w.i32(kMelBins);
    for (int m = 0; m < nMels; ++m) {
        const double centre = 1.0 + double(m) * (kMelBins - 2) / double(nMels);
        const double width = std::max(1.5, double(kMelBins) / nMels);
        for (int k = 0; k < kMelBins; ++k) {
            const double d = std::abs(double(k) - centre) / width;
            w.f32(d < 1.0 ? float((1.0 - d) * 0.02) : 0.0f);
        }
    }
}

// Printable ASCII first (it holds the " " token that the decoder looks up by text), then
// words built from two-letter German syllables, every other one with a leading space. Every
// syllable is exactly two characters long, so two different indices never spell the same word.
std::vector<std::string> makeVocabulary()
{
    static const char* const syllables[] = {
        "an", "be", "ch", "da", "de", "di", "du", "ei", "en", "er", "es", "fa", "fü", "ge", "gi",
        "ha", "hä", "he", "ie", "in", "ja", "ke", "ko", "la", "le", "li", "ma", "me", "mö", "na",
        "ne", "ni", "no", "or", "pa", "re", "ri", "sa", "sc", "se", "so", "st", "te", "ti", "to",
        "tü", "un", "ur", "ve", "wa", "we", "wi", "ze", "zu", "ßt", "äu", "öl", "üb", "al", "ol"};
    constexpr int nSyllables = int(std::size(syllables));
    std::vector<std::string> vocab;
    vocab.reserve(kStoredTokens);
    for (char c = ' '; c <= '~'; ++c)
        vocab.emplace_back(1, c);
    for (int64_t k = 0; int32_t(vocab.size()) < kStoredTokens; ++k) {
        std::string word = (k % 2 == 0) ? " " : "";
        // Bijective base-n numbering: every k gets its own syllable sequence.
        for (int64_t n = k / 2 + 1; n > 0; n = (n - 1) / nSyllables)
            word += syllables[(n - 1) % nSyllables];
        vocab.push_back(std::move(word));
    }
    return vocab;
}

struct TensorSpec {
    std::string name;
    std::vector<int32_t> ne; // fastest first
    GgmlType type;
    float scale; // weights are uniform in [-scale, scale]; scale 0 means "norm weight = 1"
    float offset = 0.0f;
};

std::vector<TensorSpec> tensorList(const Dims& d, GgmlType wtype)
{
    const int32_t s = d.nAudioState;
    const int32_t t = d.nTextState;
    const float ws = 1.0f / std::sqrt(float(s)); // keeps activations around unit size
    const float bias = 0.02f;
    std::vector<TensorSpec> list;
    auto add = [&](std::string name, std::vector<int32_t> ne, GgmlType type, float scale, float offset = 0.0f) {
        list.push_back({std::move(name), std::move(ne), type, scale, offset});
    };
    // Norm weights are 1 plus a little noise, biases small noise.
    auto norm = [&](const std::string& prefix, int32_t n) {
        add(prefix + ".weight", {n}, F32, 0.05f, 1.0f);
        add(prefix + ".bias", {n}, F32, bias);
    };

    add("encoder.positional_embedding", {s, d.nAudioCtx}, F32, 0.1f);
    // The tensors of one attention (query, key, value, out) of width w, in the loader's order.
    auto attention = [&](const std::string& p, int32_t w) {
        norm(p + "_ln", w);
        add(p + ".query.weight", {w, w}, wtype, ws);
        add(p + ".query.bias", {w}, F32, bias);
        add(p + ".key.weight", {w, w}, wtype, ws);
        add(p + ".value.weight", {w, w}, wtype, ws);
        add(p + ".value.bias", {w}, F32, bias);
        add(p + ".out.weight", {w, w}, wtype, ws);
        add(p + ".out.bias", {w}, F32, bias);
    };
    // What every encoder and decoder block has: the MLP, then self-attention.
    auto mlpAndAttention = [&](const std::string& p, int32_t w) {
        norm(p + ".mlp_ln", w);
        add(p + ".mlp.0.weight", {w, 4 * w}, wtype, ws);
        add(p + ".mlp.0.bias", {4 * w}, F32, bias);
        add(p + ".mlp.2.weight", {4 * w, w}, wtype, ws / 2);
        add(p + ".mlp.2.bias", {w}, F32, bias);
        attention(p + ".attn", w);
    };

    add("encoder.conv1.weight", {3, d.nMels, s}, F16, 1.0f / std::sqrt(3.0f * d.nMels));
    add("encoder.conv1.bias", {1, s}, F32, bias);
    add("encoder.conv2.weight", {3, s, s}, F16, 1.0f / std::sqrt(3.0f * s));
    add("encoder.conv2.bias", {1, s}, F32, bias);
    norm("encoder.ln_post", s);
    for (int i = 0; i < d.nAudioLayer; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i);
        mlpAndAttention(p, s);
    }

    add("decoder.positional_embedding", {t, d.nTextCtx}, F32, 0.1f);
    add("decoder.token_embedding.weight", {t, d.nVocab}, wtype, 0.5f);
    norm("decoder.ln", t);
    for (int i = 0; i < d.nTextLayer; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i);
        mlpAndAttention(p, t);
        attention(p + ".cross_attn", t);
    }
    return list;
}

void writeTensor(Writer& w, const TensorSpec& spec, Rng& rng)
{
    w.i32(int32_t(spec.ne.size()));
    w.i32(int32_t(spec.name.size()));
    w.i32(spec.type);
    for (int32_t n : spec.ne)
        w.i32(n);
    w.bytes(spec.name.data(), spec.name.size());

    size_t count = 1;
    for (int32_t n : spec.ne)
        count *= size_t(n);
    auto value = [&] { return spec.offset + spec.scale * rng.symmetric(); };

    constexpr size_t kChunk = 1 << 16;
    switch (spec.type) {
    case F32: {
        std::vector<float> buf;
        buf.reserve(kChunk);
        for (size_t done = 0; done < count; done += buf.size()) {
            buf.clear();
            for (size_t i = done; i < count && buf.size() < kChunk; ++i)
                buf.push_back(value());
            w.bytes(buf.data(), buf.size() * sizeof(float));
        }
        break;
    }
    case F16: {
        std::vector<uint16_t> buf;
        buf.reserve(kChunk);
        for (size_t done = 0; done < count; done += buf.size()) {
            buf.clear();
            for (size_t i = done; i < count && buf.size() < kChunk; ++i)
                buf.push_back(toHalf(value()));
            w.bytes(buf.data(), buf.size() * sizeof(uint16_t));
        }
        break;
    }
    case Q8_0: {
        // Each block: the f16 scale d, then 32 int8 values q; the weight is d * q. Drawing q
        // directly is as random as quantizing random floats, and far faster for 800 MB.
        const uint16_t d = toHalf(spec.scale / 127.0f);
        std::array<char, 2 + kQ8Block> block{};
        std::memcpy(block.data(), &d, 2);
        std::vector<char> buf;
        buf.reserve(kChunk * block.size());
        for (size_t done = 0; done < count;) {
            buf.clear();
            for (; done < count && buf.size() < kChunk * block.size(); done += kQ8Block) {
                for (int i = 0; i < kQ8Block; ++i)
                    block[2 + i] = char(int(rng.next() % 255) - 127);
                buf.insert(buf.end(), block.begin(), block.end());
            }
            w.bytes(buf.data(), buf.size());
        }
        break;
    }
    }
}

int usage(const char* argv0)
{
    std::cerr << "usage: " << argv0
              << " --out FILE [--seed N] [--preset tiny|large-v3-turbo] [--ftype f16|q8_0] [--audio-ctx N] [--text-ctx N]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string out;
    uint64_t seed = 1;
    std::string preset = "tiny";
    std::string ftype = "f16";
    int32_t audioCtx = 0;
    int32_t textCtx = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--out" && hasValue)
            out = argv[++i];
        else if (arg == "--seed" && hasValue)
            seed = std::stoull(argv[++i]);
        else if (arg == "--preset" && hasValue)
            preset = argv[++i];
        else if (arg == "--ftype" && hasValue)
            ftype = argv[++i];
        else if (arg == "--audio-ctx" && hasValue)
            audioCtx = std::stoi(argv[++i]);
        else if (arg == "--text-ctx" && hasValue)
            textCtx = std::stoi(argv[++i]);
        else
            return usage(argv[0]);
    }
    if (out.empty() || (preset != "tiny" && preset != "large-v3-turbo") || (ftype != "f16" && ftype != "q8_0"))
        return usage(argv[0]);

    Dims dims = preset == "tiny" ? kTiny : kLargeV3Turbo;
    if (audioCtx > 0)
        dims.nAudioCtx = audioCtx;
    if (textCtx > 0)
        dims.nTextCtx = textCtx;
    const GgmlType wtype = ftype == "f16" ? F16 : Q8_0;
    // The header's ftype is the file-level enum (mostly-f16 = 1, mostly-q8_0 = 7), with the
    // quantization version on top for quantized files.
    const int32_t headerFtype = wtype == F16 ? 1 : kQuantVersion * 1000 + 7;

    Writer w(out);
    if (!w.ok()) {
        std::cerr << "cannot write " << out << '\n';
        return 1;
    }
    w.u32(kMagic);
    for (int32_t v : {dims.nVocab, dims.nAudioCtx, dims.nAudioState, dims.nAudioHead, dims.nAudioLayer, dims.nTextCtx,
                      dims.nTextState, dims.nTextHead, dims.nTextLayer, dims.nMels, headerFtype})
        w.i32(v);
    writeMelFilters(w, dims.nMels);

    const std::vector<std::string> vocab = makeVocabulary();
    if (std::set<std::string>(vocab.begin(), vocab.end()).size() != vocab.size()) {
        std::cerr << "internal error: vocabulary not unique\n";
        return 1;
    }
    w.i32(int32_t(vocab.size()));
    for (const std::string& token : vocab) {
        w.u32(uint32_t(token.size()));
        w.bytes(token.data(), token.size());
    }

    Rng rng(seed);
    const std::vector<TensorSpec> tensors = tensorList(dims, wtype);
    for (const TensorSpec& spec : tensors)
        writeTensor(w, spec, rng);

    if (!w.finish()) {
        std::cerr << "write failed: " << out << '\n';
        std::remove(out.c_str());
        return 1;
    }
    std::cout << out << ": " << preset << ' ' << ftype << ", seed " << seed << ", " << tensors.size() << " tensors, "
              << w.written() << " bytes\n";
    return 0;
}
