#!/usr/bin/env node
'use strict';

// A stand-in for the engine host (engine/host.cpp) that speaks the same JSON-lines protocol without a model, for
// tests of everything around the engine (the app's UI, the transcriber, the engine's own
// process handling). Point SPRECHWERK_ENGINE_HOST at this file.
//
// Environment:
//   SPRECHWERK_FAKE_ENGINE_TEXT      the transcript; "|" splits it into segments
//                                    (default "Hallo Welt.")
//   SPRECHWERK_FAKE_ENGINE_DELAY_MS  wait this long before each transcription answer
//   SPRECHWERK_FAKE_ENGINE_LOG       append every request line to this file
//   SPRECHWERK_FAKE_ENGINE_MODE      comma-separated misbehaviours:
//       fail-load            the load answers an error
//       crash-on-transcribe  the host dies (SIGSEGV) when a transcription arrives
//       hang-on-transcribe   a transcription is never answered
//       noise                stray lines on stdout and chatter on stderr around each answer

const fs = require('fs');
const readline = require('readline');

const text = process.env.SPRECHWERK_FAKE_ENGINE_TEXT ?? 'Hallo Welt.';
const delayMs = Number(process.env.SPRECHWERK_FAKE_ENGINE_DELAY_MS || 0);
const logFile = process.env.SPRECHWERK_FAKE_ENGINE_LOG || '';
const modes = new Set((process.env.SPRECHWERK_FAKE_ENGINE_MODE || '').split(',').filter(Boolean));

let loaded = false;

function send(message) {
    if (modes.has('noise')) {
        process.stdout.write('whisper_init_state: stray output that is no answer\n');
        process.stderr.write('x'.repeat(2048) + '\n');
    }
    process.stdout.write(JSON.stringify(message) + '\n');
}

// whisper.cpp gives no segments at all for input under 1,800 samples (it decodes only while
// more than 100 ms lie ahead); the double does the same, so that tests see a request that
// forgot to pad short input.
const kShortestInputSamples = 1800;

// The samples of the take (16-bit mono): those of its data chunk, up to the end of the file
// for a header that was never completed; -1 when it is no WAV file.
function sampleCount(path) {
    try {
        const bytes = fs.readFileSync(path);
        if (bytes.length < 12 || bytes.toString('latin1', 0, 4) !== 'RIFF' || bytes.toString('latin1', 8, 12) !== 'WAVE')
            return -1;
        for (let offset = 12; offset + 8 <= bytes.length;) {
            const size = bytes.readUInt32LE(offset + 4);
            if (bytes.toString('latin1', offset, offset + 4) === 'data') {
                const end = size === 0 || offset + 8 + size > bytes.length ? bytes.length : offset + 8 + size;
                return Math.floor((end - offset - 8) / 2);
            }
            offset += 8 + size + (size % 2);
        }
        return 0;
    } catch (e) {
        return -1;
    }
}

function segments() {
    const parts = text.split('|');
    return parts.map((part, i) => ({ text: part, from: i * 1000, to: (i + 1) * 1000 }));
}

async function handle(req) {
    switch (req.op) {
    case 'load':
        if (modes.has('fail-load'))
            return { ok: false, error: 'Die Modelldatei ist beschädigt oder unvollständig (Testdouble).' };
        loaded = true;
        return { ok: true, model: { fake: true, nAudioCtx: 1500 }, timings: { checkMs: 0, loadMs: 1 } };
    case 'transcribe':
        if (!loaded)
            return { ok: false, error: 'Es ist kein Sprachmodell geladen.' };
        if (modes.has('crash-on-transcribe'))
            process.kill(process.pid, 'SIGSEGV');
        if (modes.has('hang-on-transcribe'))
            return new Promise(() => {});
        const samples = sampleCount(req.wav);
        if (samples < 0)
            return { ok: false, error: 'Die Aufnahme ist keine WAV-Datei.' };
        if (delayMs > 0)
            await new Promise((resolve) => setTimeout(resolve, delayMs));
        const heard = Math.max(req.sampleCount ?? samples, req.padToSamples ?? 0);
        return { ok: true, segments: heard < kShortestInputSamples ? [] : segments(),
                 timings: { readMs: 0, engineMs: delayMs, audioCtx: req.audioCtx ?? 0 } };
    case 'quit':
        return { ok: true, quit: true };
    default:
        return { ok: false, error: `Unbekannte Anfrage: ${String(req.op)}` };
    }
}

let queue = Promise.resolve();
const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity, terminal: false });
input.on('line', (line) => {
    if (logFile)
        fs.appendFileSync(logFile, line + '\n');
    let req;
    try {
        req = JSON.parse(line);
    } catch (e) {
        send({ id: null, ok: false, error: 'Ungültige Anfrage (kein JSON).' });
        return;
    }
    queue = queue.then(async () => {
        const { quit, ...answer } = await handle(req);
        send({ id: req.id ?? null, ...answer });
        if (quit)
            process.exit(0);
    });
});
input.on('close', () => process.exit(0));
