#pragma once

#include "support/Result.h"

#include <QString>

// Checks that a file is a whisper.cpp model that the engine can load, before it is used: the
// header, the mel filters, the vocabulary and the whole tensor table are walked, with every
// size and shape compared against what the engine's loader will expect and every read bounded
// by the file. The engine's loader trusts its file and takes the whole engine down on a
// truncated or foreign one, so a file the user picks is checked here first. The file is read
// through a small window: an 874 MB model is never held in memory. Runs on any thread.
namespace ModelFileCheck {

struct Info {
    int nVocab = 0;
    int nAudioCtx = 0;
    int nMels = 0;
    int nAudioLayer = 0;
    int nTextLayer = 0;
    int nAudioState = 0;
    int ftype = 0;
    int tensors = 0;
    qint64 weightBytes = 0;
    qint64 fileBytes = 0;
};

// The model's key figures, or a German sentence that says why the file is not a usable model.
Result<Info> check(const QString& path);

} // namespace ModelFileCheck
