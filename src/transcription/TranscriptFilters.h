#pragma once

#include <QString>

// Whisper invents stock phrases on silence, breathing or noise (video outros, subtitle
// credits, a lone full stop). When such a phrase is the whole transcript it is dropped.
namespace TranscriptFilters {

// The empty text when t, ignoring letter case and surrounding whitespace, is one of the known
// phrases (under canonical equivalence); otherwise t unchanged. Never matches inside a text.
QString removeHallucination(const QString& t);

} // namespace TranscriptFilters

using TranscriptFilters::removeHallucination;
