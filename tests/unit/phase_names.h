#pragma once

#include "app/PttPhase.h"

#include <QString>

// A phase's name as the tests list the phases a dictation goes through.
inline QString phaseKindName(PttPhase::Kind kind)
{
    switch (kind) {
    case PttPhase::Kind::error: return QStringLiteral("error");
    case PttPhase::Kind::idle: return QStringLiteral("idle");
    case PttPhase::Kind::preparing: return QStringLiteral("preparing");
    case PttPhase::Kind::recording: return QStringLiteral("recording");
    case PttPhase::Kind::loadingModel: return QStringLiteral("loadingModel");
    case PttPhase::Kind::transcribing: return QStringLiteral("transcribing");
    case PttPhase::Kind::injecting: return QStringLiteral("injecting");
    }
    return {};
}
