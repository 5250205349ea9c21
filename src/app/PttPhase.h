#pragma once

#include <QString>

// Where one dictation stands. The push-to-talk coordinator moves through these phases;
// the toast and the status line only show them, so they need this type and not the
// coordinator itself.
struct PttPhase {
    enum class Kind { error, idle, preparing, recording, loadingModel, transcribing, injecting };
    Kind kind = Kind::idle;
    QString message; // only for error

    static PttPhase idle() { return {Kind::idle, {}}; }
    static PttPhase make(Kind kind) { return {kind, {}}; }
    static PttPhase error(const QString& message) { return {Kind::error, message}; }
    bool operator==(const PttPhase&) const = default;
};
