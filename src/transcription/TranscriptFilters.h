#pragma once

#include <QString>
#include <QStringList>

// Whisper invents stock phrases on silence, breathing or noise (video outros, subtitle
// credits, a lone full stop). When such a phrase is the whole transcript it is dropped.
namespace TranscriptFilters {

// The empty text when t, ignoring letter case and surrounding whitespace, is one of the known
// phrases (under canonical equivalence); otherwise t unchanged. Never matches inside a text.
QString removeHallucination(const QString& t);

// The segments of a transcript as one text, joined as whisper.cpp joins them: each segment
// brings its own leading space, so nothing is put between them but a space where neither side
// has one; without the surrounding whitespace.
QString joinSegments(const QStringList& segments);

} // namespace TranscriptFilters

using TranscriptFilters::joinSegments;
using TranscriptFilters::removeHallucination;
