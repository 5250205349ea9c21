#!/usr/bin/env node
'use strict';

// The speech engine host that Sprechwerk used before engine/host.cpp: whisper.cpp through the
// smart-whisper binding under Node, over the same protocol. Kept only so that
// `scripts/bench engine` can time the old engine against the new one (install.sh here).
//
// Protocol: one JSON object per line on stdin, one answer per line on stdout, in order.
//   {"id":1,"op":"load","model":"/path/model.bin","threads":2}
//     → {"id":1,"ok":true,"model":{...header...},"timings":{"checkMs":..,"loadMs":..}}
//   {"id":2,"op":"transcribe","wav":"/path/take.wav","language":"de","audioCtx":500,
//    "maxTokens":0,"initialPrompt":"","fromSample":0,"sampleCount":240000,"temperatureFallback":true}
//     (fromSample/sampleCount, both optional, pick a piece of a take that may still be
//      growing: a data size of 0 in its header means "to the end of the file";
//      temperatureFallback, optional, false only for benchmarks on generated models)
//     → {"id":2,"ok":true,"segments":[{"text":" Hallo.","from":0,"to":1200}],
//        "timings":{"readMs":..,"engineMs":..,"audioSeconds":..,"audioCtx":..}}
//   {"id":3,"op":"quit"} → {"id":3,"ok":true}, then the host exits.
//   Any failure: {"id":N,"ok":false,"error":"<short German sentence>"}.
// Requests run one at a time, in arrival order: two transcriptions in parallel each run at
// half speed and finish later than one after the other. The library's logs go to stderr.
// When stdin closes (the app quit or died), the host exits at once.

const os = require('os');
const readline = require('readline');
const { checkModelFile, ModelError } = require('./model-check');
const { readWavFile, WavError, SAMPLE_RATE } = require('./wav');

const MAX_THREADS = 64;
const MAX_PROMPT_LENGTH = 4096;
// The languages Whisper knows. The engine takes an unknown code without complaint and then
// decodes with a meaningless language token, so codes are checked here.
const LANGUAGES = new Set(('en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu '
    + 'ta no th ur hr bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr pa '
    + 'si km sn yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt haw ln ha ba '
    + 'jw su yue').split(' '));

let binding = null;
let bindingError = null;
try {
    binding = require('smart-whisper');
} catch (e) {
    bindingError = e;
    process.stderr.write(`engine host: smart-whisper not available: ${e.message}\n`);
}

let model = null; // the loaded WhisperModel
let modelInfo = null; // its checked header
let threads = 1;

class RequestError extends Error {}

function send(message) {
    process.stdout.write(JSON.stringify(message) + '\n');
}

function requireBinding() {
    if (!binding)
        throw new RequestError('Die Sprach-Engine ist nicht installiert (smart-whisper fehlt). '
            + 'Bitte bench/binding/install.sh ausführen.');
}

function ms(since) {
    return Math.round(Number(process.hrtime.bigint() - since) / 1e4) / 100;
}

async function freeModel() {
    if (!model)
        return;
    const old = model;
    model = null;
    modelInfo = null;
    await old.free();
}

async function load(req) {
    if (typeof req.model !== 'string' || req.model === '')
        throw new RequestError('Kein Modellpfad angegeben.');
    if (req.threads !== undefined && (!Number.isInteger(req.threads) || req.threads < 1 || req.threads > MAX_THREADS))
        throw new RequestError('Ungültige Anzahl Threads.');
    requireBinding();

    const checkStart = process.hrtime.bigint();
    const info = checkModelFile(req.model);
    const checkMs = ms(checkStart);

    await freeModel();
    const loadStart = process.hrtime.bigint();
    const loaded = await binding.WhisperModel.load(req.model, false);
    // A model that the loader accepted without weights comes back as an empty object.
    if (!loaded || !loaded.handle)
        throw new RequestError('Das Sprachmodell konnte nicht geladen werden (keine Gewichte).');
    model = loaded;
    modelInfo = info;
    threads = req.threads || (os.availableParallelism ? os.availableParallelism() : os.cpus().length);
    return { model: info, timings: { checkMs, loadMs: ms(loadStart) } };
}

function transcribeParams(req) {
    const params = { n_threads: threads };
    // No language means German, the product's language: "auto" first runs a full 30 s encode.
    const language = req.language ?? 'de';
    if (language !== 'auto' && !LANGUAGES.has(language))
        throw new RequestError(`Unbekannte Sprache „${String(language).slice(0, 20)}“.`);
    params.language = language;
    if (req.audioCtx !== undefined) {
        if (!Number.isInteger(req.audioCtx) || req.audioCtx < 0)
            throw new RequestError('Ungültiger Audio-Kontext.');
        // 0 is the engine's own choice: the model's full window. More than that does not exist.
        if (req.audioCtx > 0)
            params.audio_ctx = Math.min(req.audioCtx, modelInfo.nAudioCtx);
    }
    if (req.maxTokens !== undefined) {
        if (!Number.isInteger(req.maxTokens) || req.maxTokens < 0)
            throw new RequestError('Ungültiges Token-Limit.');
        if (req.maxTokens > 0)
            params.max_tokens = req.maxTokens;
    }
    // Whisper decodes a window again at rising temperatures (up to five more runs) when the
    // result looks unlikely. Real speech rarely needs that; the repeated nonsense of a model
    // with random weights fails the check on every long answer, which adds engine time that a
    // real model does not spend. Benchmarks on generated models turn it off; the product
    // never sends this.
    if (req.temperatureFallback !== undefined) {
        if (typeof req.temperatureFallback !== 'boolean')
            throw new RequestError('Ungültige Angabe zum Temperatur-Rückfall.');
        if (!req.temperatureFallback)
            params.temperature_inc = 0;
    }
    if (req.initialPrompt !== undefined && req.initialPrompt !== '') {
        if (typeof req.initialPrompt !== 'string' || req.initialPrompt.length > MAX_PROMPT_LENGTH)
            throw new RequestError('Ungültiger Start-Prompt.');
        params.initial_prompt = req.initialPrompt;
    }
    return params;
}

// The stretch of the take that a request asks for, or null for the whole take.
function pieceOf(req) {
    if (req.fromSample === undefined && req.sampleCount === undefined)
        return null;
    const from = req.fromSample ?? 0;
    const count = req.sampleCount;
    if (!Number.isSafeInteger(from) || from < 0 || !Number.isSafeInteger(count) || count < 1)
        throw new RequestError('Ungültiges Teilstück der Aufnahme.');
    return { from, count };
}

async function transcribe(req) {
    if (!model)
        throw new RequestError('Es ist kein Sprachmodell geladen.');
    if (typeof req.wav !== 'string' || req.wav === '')
        throw new RequestError('Keine Aufnahme angegeben.');
    const params = transcribeParams(req);

    const piece = pieceOf(req);

    const readStart = process.hrtime.bigint();
    let { pcm, seconds } = readWavFile(req.wav);
    if (piece) {
        if (piece.from + piece.count > pcm.length)
            throw new RequestError('Das Teilstück reicht über das Ende der Aufnahme hinaus.');
        pcm = pcm.subarray(piece.from, piece.from + piece.count);
        seconds = pcm.length / SAMPLE_RATE;
    }
    const readMs = ms(readStart);

    const engineStart = process.hrtime.bigint();
    const task = await binding.TranscribeTask.run(model, pcm, params);
    const results = await task.result;
    const engineMs = ms(engineStart);
    // On an internal failure the binding hands over an error object instead of the list.
    if (!Array.isArray(results)) {
        const detail = results && results.message ? `: ${results.message}` : '';
        throw new RequestError(`Die Sprach-Engine ist bei der Transkription gescheitert${detail}.`);
    }
    const segments = results.map((r) => ({ text: String(r.text ?? ''), from: r.from, to: r.to }));
    return {
        segments,
        timings: { readMs, engineMs, audioSeconds: seconds, audioCtx: params.audio_ctx || 0 },
    };
}

async function handle(req) {
    switch (req.op) {
    case 'load':
        return load(req);
    case 'transcribe':
        return transcribe(req);
    case 'quit':
        return {};
    default:
        throw new RequestError(`Unbekannte Anfrage: ${String(req.op)}`);
    }
}

function errorText(e) {
    if (e instanceof RequestError || e instanceof ModelError || e instanceof WavError)
        return e.message;
    process.stderr.write(`engine host: ${e && e.stack ? e.stack : e}\n`);
    return `Interner Fehler der Sprach-Engine: ${e && e.message ? e.message : e}`;
}

let queue = Promise.resolve();
let quitting = false;

function enqueue(line) {
    if (line.trim() === '')
        return;
    let req;
    try {
        req = JSON.parse(line);
    } catch (e) {
        send({ id: null, ok: false, error: 'Ungültige Anfrage (kein JSON).' });
        return;
    }
    if (req === null || typeof req !== 'object' || Array.isArray(req)) {
        send({ id: null, ok: false, error: 'Ungültige Anfrage.' });
        return;
    }
    const id = req.id ?? null;
    queue = queue.then(async () => {
        if (quitting)
            return;
        try {
            const answer = await handle(req);
            send({ id, ok: true, ...answer });
        } catch (e) {
            send({ id, ok: false, error: errorText(e) });
        }
        if (req.op === 'quit') {
            quitting = true;
            await freeModel().catch(() => {});
            process.exit(0);
        }
    });
}

const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity, terminal: false });
input.on('line', enqueue);
// Nobody is left to read an answer: stop, even in the middle of a transcription.
input.on('close', () => process.exit(0));
process.stdout.on('error', () => process.exit(0));
