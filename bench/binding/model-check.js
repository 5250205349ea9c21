'use strict';

// Checks a whisper.cpp model file before the binding sees it. The binding's loader trusts the
// file: a missing, truncated or random file makes it crash the whole process instead of
// failing. So the header, vocabulary and tensor table are walked here first, with every size
// and shape compared against what the loader will expect, and every read bounded by the file.

const fs = require('fs');

const GGML_MAGIC = 0x67676d6c; // "ggml"
const QUANT_VERSION_FACTOR = 1000; // quantized files store ftype + 1000 * quantization version
const MEL_BINS = 201; // n_fft / 2 + 1 for whisper's 400-point FFT
const MAX_NAME_LENGTH = 256;
const MAX_TOKEN_LENGTH = 4096;
// Whisper's tokenizer: 51864 tokens (English-only) or 51865/51866 (multilingual). The loader
// derives the special tokens' ids from this count, so another count would misplace them.
const MIN_WHISPER_VOCAB = 51864;
const MAX_WHISPER_VOCAB = 52000;
// 30 s of audio is 3000 mel frames, halved by the second convolution: the encoder never holds
// more than 1500 positions.
const MAX_AUDIO_CTX = 1500;
// Upper bounds that no released model comes near; they keep a random header from asking for
// absurd allocations before the walk reaches a contradiction.
const MAX_STATE = 1 << 14;
const MAX_LAYERS = 256;
const MAX_CTX = 1 << 16;
const MAX_MELS = 512;

// ggml tensor types the loader can hold: bytes per block and values per block.
const TYPES = {
    0: { name: 'f32', size: 4, block: 1 },
    1: { name: 'f16', size: 2, block: 1 },
    2: { name: 'q4_0', size: 18, block: 32 },
    3: { name: 'q4_1', size: 20, block: 32 },
    6: { name: 'q5_0', size: 22, block: 32 },
    7: { name: 'q5_1', size: 24, block: 32 },
    8: { name: 'q8_0', size: 34, block: 32 },
    10: { name: 'q2_K', size: 84, block: 256 },
    11: { name: 'q3_K', size: 110, block: 256 },
    12: { name: 'q4_K', size: 144, block: 256 },
    13: { name: 'q5_K', size: 176, block: 256 },
    14: { name: 'q6_K', size: 210, block: 256 },
    30: { name: 'bf16', size: 2, block: 1 },
};

// File-level ftype → tensor type of the large weight matrices. ggml aborts on any other value.
// An all-f32 file (ftype 0) aborts inside ggml's graph code, so it is refused as well.
const FTYPE_TO_TYPE = { 1: 1, 2: 2, 3: 3, 7: 8, 8: 6, 9: 7, 10: 10, 11: 11, 12: 12, 13: 13, 14: 14, 24: 30 };

class ModelError extends Error {}

function fail(text) {
    throw new ModelError(text);
}

const DAMAGED = 'Die Modelldatei ist beschädigt oder unvollständig';

// Reads the file through a small window so that an 800 MB model is never held in memory.
class Reader {
    constructor(fd, size) {
        this.fd = fd;
        this.size = size;
        this.pos = 0;
        this.buf = Buffer.alloc(1 << 16);
        this.bufStart = 0;
        this.bufLen = 0;
    }

    ensure(n, what) {
        if (this.pos + n > this.size)
            fail(`${DAMAGED} (endet vorzeitig in ${what}).`);
        if (this.pos >= this.bufStart && this.pos + n <= this.bufStart + this.bufLen)
            return this.pos - this.bufStart;
        if (n > this.buf.length)
            this.buf = Buffer.alloc(n);
        this.bufStart = this.pos;
        this.bufLen = fs.readSync(this.fd, this.buf, 0, Math.min(this.buf.length, this.size - this.pos), this.pos);
        if (this.bufLen < n)
            fail(`${DAMAGED} (Lesefehler in ${what}).`);
        return 0;
    }

    i32(what) {
        const off = this.ensure(4, what);
        this.pos += 4;
        return this.buf.readInt32LE(off);
    }

    u32(what) {
        const off = this.ensure(4, what);
        this.pos += 4;
        return this.buf.readUInt32LE(off);
    }

    text(n, what) {
        const off = this.ensure(n, what);
        this.pos += n;
        return this.buf.toString('latin1', off, off + n);
    }

    skip(n, what) {
        if (this.pos + n > this.size)
            fail(`${DAMAGED} (endet vorzeitig in ${what}).`);
        this.pos += n;
    }
}

function inRange(value, min, max, field) {
    if (!Number.isInteger(value) || value < min || value > max)
        fail(`${DAMAGED} (unplausibler Kopfwert ${field}=${value}).`);
}

// The tensors the loader creates for these dimensions: name → { ne: [fastest first], type }.
function expectedTensors(h, wtype) {
    const F32 = 0;
    const F16 = 1; // convolutions are always f16 in a non-f32 model
    const map = new Map();
    const add = (name, ne, type) => map.set(name, { ne, type });
    const s = h.nAudioState;
    const t = h.nTextState;
    const norm = (prefix, n) => {
        add(`${prefix}.weight`, [n], F32);
        add(`${prefix}.bias`, [n], F32);
    };
    const attention = (prefix, n) => {
        add(`${prefix}.query.weight`, [n, n], wtype);
        add(`${prefix}.query.bias`, [n], F32);
        add(`${prefix}.key.weight`, [n, n], wtype);
        add(`${prefix}.value.weight`, [n, n], wtype);
        add(`${prefix}.value.bias`, [n], F32);
        add(`${prefix}.out.weight`, [n, n], wtype);
        add(`${prefix}.out.bias`, [n], F32);
    };
    const mlp = (prefix, n) => {
        norm(`${prefix}.mlp_ln`, n);
        add(`${prefix}.mlp.0.weight`, [n, 4 * n], wtype);
        add(`${prefix}.mlp.0.bias`, [4 * n], F32);
        add(`${prefix}.mlp.2.weight`, [4 * n, n], wtype);
        add(`${prefix}.mlp.2.bias`, [n], F32);
    };

    add('encoder.positional_embedding', [s, h.nAudioCtx], F32);
    add('encoder.conv1.weight', [3, h.nMels, s], F16);
    add('encoder.conv1.bias', [1, s], F32);
    add('encoder.conv2.weight', [3, s, s], F16);
    add('encoder.conv2.bias', [1, s], F32);
    norm('encoder.ln_post', s);
    for (let i = 0; i < h.nAudioLayer; i++) {
        const p = `encoder.blocks.${i}`;
        mlp(p, s);
        norm(`${p}.attn_ln`, s);
        attention(`${p}.attn`, s);
    }
    add('decoder.positional_embedding', [t, h.nTextCtx], F32);
    add('decoder.token_embedding.weight', [t, h.nVocab], wtype);
    norm('decoder.ln', t);
    for (let i = 0; i < h.nTextLayer; i++) {
        const p = `decoder.blocks.${i}`;
        mlp(p, t);
        norm(`${p}.attn_ln`, t);
        attention(`${p}.attn`, t);
        norm(`${p}.cross_attn_ln`, t);
        attention(`${p}.cross_attn`, t);
    }
    return map;
}

function sameShape(a, b) {
    // Trailing dimensions of 1 are equivalent (ggml pads shapes to four dimensions with 1).
    const n = Math.max(a.length, b.length);
    for (let i = 0; i < n; i++)
        if ((a[i] ?? 1) !== (b[i] ?? 1))
            return false;
    return true;
}

// Walks the whole file. Returns the header fields on success; throws ModelError with a short
// German sentence otherwise.
function checkModelFile(path) {
    let fd;
    try {
        fd = fs.openSync(path, 'r');
    } catch (e) {
        if (e.code === 'ENOENT')
            fail(`Die Modelldatei fehlt: ${path}`);
        if (e.code === 'EACCES')
            fail(`Die Modelldatei ist nicht lesbar (keine Berechtigung): ${path}`);
        if (e.code === 'EISDIR')
            fail(`Der Modellpfad ist ein Ordner, keine Datei: ${path}`);
        fail(`Die Modelldatei kann nicht geöffnet werden (${e.code || e.message}): ${path}`);
    }
    try {
        const stat = fs.fstatSync(fd);
        if (stat.isDirectory())
            fail(`Der Modellpfad ist ein Ordner, keine Datei: ${path}`);
        if (!stat.isFile())
            fail(`Der Modellpfad ist keine gewöhnliche Datei: ${path}`);
        if (stat.size === 0)
            fail(`Die Modelldatei ist leer: ${path}`);
        const r = new Reader(fd, stat.size);
        if (stat.size < 4 || r.u32('der Kennung') !== GGML_MAGIC)
            fail(`Die Datei ist kein Whisper-Modell (ggml-Kennung fehlt): ${path}`);

        const h = {};
        for (const field of ['nVocab', 'nAudioCtx', 'nAudioState', 'nAudioHead', 'nAudioLayer', 'nTextCtx',
            'nTextState', 'nTextHead', 'nTextLayer', 'nMels', 'ftype'])
            h[field] = r.i32('den Kopfdaten');
        inRange(h.nVocab, MIN_WHISPER_VOCAB, MAX_WHISPER_VOCAB, 'n_vocab');
        inRange(h.nAudioCtx, 1, MAX_AUDIO_CTX, 'n_audio_ctx');
        inRange(h.nAudioState, 1, MAX_STATE, 'n_audio_state');
        inRange(h.nAudioHead, 1, MAX_STATE, 'n_audio_head');
        inRange(h.nAudioLayer, 1, MAX_LAYERS, 'n_audio_layer');
        inRange(h.nTextCtx, 1, MAX_CTX, 'n_text_ctx');
        inRange(h.nTextState, 1, MAX_STATE, 'n_text_state');
        inRange(h.nTextHead, 1, MAX_STATE, 'n_text_head');
        inRange(h.nTextLayer, 1, MAX_LAYERS, 'n_text_layer');
        inRange(h.nMels, 1, MAX_MELS, 'n_mels');
        // The loader asserts equal states, and attention splits the state evenly over the heads.
        if (h.nTextState !== h.nAudioState)
            fail(`${DAMAGED} (Encoder- und Decoder-Breite verschieden).`);
        if (h.nAudioState % h.nAudioHead !== 0 || h.nTextState % h.nTextHead !== 0)
            fail(`${DAMAGED} (Breite nicht durch die Zahl der Köpfe teilbar).`);
        if (h.ftype < 0)
            fail(`${DAMAGED} (unbekannter Gewichtstyp ${h.ftype}).`);
        const baseFtype = h.ftype % QUANT_VERSION_FACTOR;
        if (baseFtype === 0)
            fail('Das Modell ist ein reines f32-Modell; das wird nicht unterstützt (bitte f16 oder quantisiert verwenden).');
        if (!(baseFtype in FTYPE_TO_TYPE))
            fail(`Der Gewichtstyp des Modells wird nicht unterstützt (ftype ${h.ftype}).`);
        const wtype = FTYPE_TO_TYPE[baseFtype];

        const nMel = r.i32('den Mel-Filtern');
        const nFft = r.i32('den Mel-Filtern');
        // The spectrogram is computed with these filters and fed to a convolution sized by
        // n_mels, so both must agree.
        if (nMel !== h.nMels || nFft !== MEL_BINS)
            fail(`${DAMAGED} (Mel-Filter passen nicht zum Modell).`);
        r.skip(nMel * nFft * 4, 'den Mel-Filtern');

        const nTokens = r.i32('dem Vokabular');
        inRange(nTokens, 1, h.nVocab, 'Vokabulargröße');
        let hasSpace = false;
        for (let i = 0; i < nTokens; i++) {
            const len = r.u32('dem Vokabular');
            if (len > MAX_TOKEN_LENGTH)
                fail(`${DAMAGED} (unplausibles Vokabular).`);
            if (len === 1) {
                if (r.text(1, 'dem Vokabular') === ' ')
                    hasSpace = true;
            } else {
                r.skip(len, 'dem Vokabular');
            }
        }
        // The decoder looks this token up by its text and throws (which aborts) without it.
        if (!hasSpace)
            fail(`${DAMAGED} (Vokabular ohne Leerzeichen-Token).`);

        const expected = expectedTensors(h, wtype);
        const seen = new Set();
        let weightBytes = 0;
        while (r.pos < stat.size) {
            const nDims = r.i32('der Tensortabelle');
            const nameLen = r.i32('der Tensortabelle');
            const ttype = r.i32('der Tensortabelle');
            if (nDims < 1 || nDims > 4 || nameLen < 1 || nameLen > MAX_NAME_LENGTH)
                fail(`${DAMAGED} (ungültiger Tensor-Eintrag).`);
            const ne = [];
            for (let i = 0; i < nDims; i++) {
                const n = r.i32('der Tensortabelle');
                if (n < 1)
                    fail(`${DAMAGED} (ungültige Tensorgröße).`);
                ne.push(n);
            }
            const name = r.text(nameLen, 'der Tensortabelle');
            const want = expected.get(name);
            if (!want)
                fail(`${DAMAGED} (unbekannter Tensor „${name}“).`);
            if (seen.has(name))
                fail(`${DAMAGED} (Tensor „${name}“ doppelt).`);
            seen.add(name);
            if (!sameShape(ne, want.ne))
                fail(`${DAMAGED} (Tensor „${name}“ hat die falsche Form).`);
            const type = TYPES[ttype];
            if (ttype !== want.type || !type)
                fail(`${DAMAGED} (Tensor „${name}“ hat den falschen Typ).`);
            if (ne[0] % type.block !== 0)
                fail(`${DAMAGED} (Tensor „${name}“ passt nicht zu seinem Typ).`);
            const count = ne.reduce((a, b) => a * b, 1);
            const bytes = (count / type.block) * type.size;
            r.skip(bytes, `Tensor „${name}“`);
            weightBytes += bytes;
        }
        // A file without any tensor is taken by the loader as an empty test model and "loads";
        // a file with some missing leaves weights uninitialised. Both are refused.
        if (seen.size !== expected.size) {
            const missing = expected.size - seen.size;
            fail(seen.size === 0
                ? `${DAMAGED} (enthält keine Gewichte).`
                : `${DAMAGED} (${missing} von ${expected.size} Tensoren fehlen).`);
        }
        return {
            nVocab: h.nVocab,
            nAudioCtx: h.nAudioCtx,
            nAudioState: h.nAudioState,
            nAudioLayer: h.nAudioLayer,
            nTextLayer: h.nTextLayer,
            nMels: h.nMels,
            ftype: h.ftype,
            weightType: TYPES[wtype].name,
            tensors: seen.size,
            weightBytes,
            fileBytes: stat.size,
        };
    } finally {
        fs.closeSync(fd);
    }
}

module.exports = { checkModelFile, ModelError };
