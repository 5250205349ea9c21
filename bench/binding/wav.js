'use strict';

// Reads a take (RIFF/WAVE, 16-bit PCM, mono, 16 kHz) into the Float32Array the engine wants.
// The engine makes up text for empty input, so anything without samples is refused here.

const fs = require('fs');

const SAMPLE_RATE = 16000;
const WAVE_FORMAT_PCM = 1;
const WAVE_FORMAT_EXTENSIBLE = 0xfffe;

class WavError extends Error {}

function fail(text) {
    throw new WavError(text);
}

function isAscii(buf, start, end) {
    for (let i = start; i < end; i++)
        if (buf[i] >= 0x80)
            return false;
    return true;
}

// Walks the chunks in file order. A data size larger than the file (a header that was never
// completed) is cut back to the file; so is a size of 0 with samples behind it, which is how a
// streaming writer leaves the header until it finishes.
function parseWav(buf) {
    if (buf.length < 12 || buf.toString('latin1', 0, 4) !== 'RIFF' || buf.toString('latin1', 8, 12) !== 'WAVE')
        fail('Die Aufnahme ist keine WAV-Datei.');
    let format = null;
    let offset = 12;
    while (offset + 8 <= buf.length) {
        if (!isAscii(buf, offset, offset + 4))
            break;
        const id = buf.toString('latin1', offset, offset + 4);
        const size = buf.readUInt32LE(offset + 4);
        const body = offset + 8;
        if (id === 'fmt ') {
            if (size < 16 || body + 16 > buf.length)
                fail('Die WAV-Datei hat einen beschädigten Format-Abschnitt.');
            format = {
                tag: buf.readUInt16LE(body),
                channels: buf.readUInt16LE(body + 2),
                rate: buf.readUInt32LE(body + 4),
                bits: buf.readUInt16LE(body + 14),
            };
            if (format.tag === WAVE_FORMAT_EXTENSIBLE && size >= 40 && body + 26 <= buf.length)
                format.tag = buf.readUInt16LE(body + 24); // first two bytes of the sub-format GUID
        } else if (id === 'data') {
            let end = body + size;
            if (size === 0 || end > buf.length)
                end = buf.length;
            return { format, start: body, end };
        }
        offset = body + size + (size % 2);
    }
    fail('Die WAV-Datei enthält keine Audiodaten.');
}

function checkFormat(format) {
    // Without a format chunk the take's own format is assumed, as the level meter does.
    if (!format)
        return;
    if (format.tag !== WAVE_FORMAT_PCM || format.bits !== 16 || format.channels !== 1 || format.rate !== SAMPLE_RATE)
        fail(`WAV-Format nicht unterstützt (erwartet: PCM 16 Bit, mono, 16 kHz; erhalten: Typ ${format.tag}, `
            + `${format.bits} Bit, ${format.channels} Kanäle, ${format.rate} Hz).`);
}

function readWavFile(path) {
    let buf;
    try {
        buf = fs.readFileSync(path);
    } catch (e) {
        if (e.code === 'ENOENT')
            fail(`Die Aufnahme fehlt: ${path}`);
        if (e.code === 'EISDIR')
            fail(`Der Aufnahmepfad ist ein Ordner: ${path}`);
        fail(`Die Aufnahme ist nicht lesbar (${e.code || e.message}): ${path}`);
    }
    if (buf.length === 0)
        fail('Die Aufnahme ist leer.');
    const { format, start, end } = parseWav(buf);
    checkFormat(format);
    const n = Math.floor((end - start) / 2); // a trailing odd byte is not a sample
    if (n === 0)
        fail('Die Aufnahme enthält keine Audiodaten.');
    const pcm = new Float32Array(n);
    for (let i = 0; i < n; i++)
        pcm[i] = buf.readInt16LE(start + 2 * i) / 32768;
    return { pcm, seconds: n / SAMPLE_RATE };
}

module.exports = { readWavFile, WavError, SAMPLE_RATE };
