#pragma once

#include <QString>

// The folder of takes under the user's cache directory, one WAV file per take.
namespace RecordingStore {

// <cache>/de.sprechwerk.Sprechwerk/recordings, worked out and created once per process.
QString recordingsDirectory();
// Path for a new take: "sprechwerk-yyyyMMdd-HHmmss-SSS.wav" in the folder. Creates nothing.
QString makeRecordingURL();
// Deletes one take; failures are ignored.
void deleteRecording(const QString& path);
// Removes takes older than 7 days and all but the newest 20; logs one line.
void cleanupRecordings();

} // namespace RecordingStore
