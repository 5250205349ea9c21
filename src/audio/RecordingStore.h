#pragma once

#include <QString>

class Workspace;

// The folder of takes under the user's cache directory, one WAV file per take.
namespace RecordingStore {

// Takes older than this go at the next clean-up (measured from the file's modification time).
inline constexpr qint64 kMaxAgeSeconds = 7 * 24 * 60 * 60;
// At most this many takes stay after a clean-up: the newest ones.
inline constexpr int kMaxKept = 20;

// <cache>/de.sprechwerk.Sprechwerk/recordings, worked out and created once per process
// (thread-safe). Reading it does not bring back a folder that was removed later; a new take
// does (makeRecordingURL).
QString recordingsDirectory();
// Path for a new take: "sprechwerk-yyyyMMdd-HHmmss-SSS.wav" (local time) in the folder.
// Creates the folder again if it has gone missing since (removed by hand, or by a cache
// cleaner), so that one deleted folder does not fail every later take; creates no file.
QString makeRecordingURL();
// Deletes one take; failures are ignored.
void deleteRecording(const QString& path);
// Removes takes older than 7 days and then all but the newest 20, and logs one line with the
// counts. Only *.wav files (any case) that are not hidden count; nothing else is touched.
// Does nothing, silently, when the folder cannot be listed.
void cleanupRecordings();
// Shows the folder in the file manager (creating it if this is its first use).
void revealRecordingsDirectory(Workspace* workspace);

} // namespace RecordingStore
