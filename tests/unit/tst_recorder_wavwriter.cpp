#include "TestSupport.h"

#include "audio/WavWriter.h"
#include "platform/fake/FakeCaptureBackend.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <csignal>
#include <sys/resource.h>

namespace {

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(WavWriterTest, headerComesFirstAndItsSizesArePatchedWhenFinished)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("take.wav");
    const QByteArray pcm = FakeCaptureBackend::tone(16000, 0.5);
    WavWriter w;
    ASSERT_EQ(w.open(path), std::nullopt);
    // While the take runs the file holds the header (sizes still zero) and what came so far.
    EXPECT_EQ(QFileInfo(path).size(), WavWriter::kHeaderSize);
    ASSERT_EQ(w.write(pcm.constData(), 10000), std::nullopt);
    ASSERT_EQ(w.write(pcm.constData() + 10000, pcm.size() - 10000), std::nullopt);
    EXPECT_EQ(QFileInfo(path).size(), WavWriter::kHeaderSize + pcm.size()) << "samples go straight to disk";
    EXPECT_EQ(qFromLittleEndian<quint32>(readAll(path).constData() + 40), 0u);
    ASSERT_EQ(w.finish(), std::nullopt);
    // Byte for byte the canonical 44-byte layout.
    EXPECT_EQ(readAll(path), FakeCaptureBackend::wavFile(pcm));
    EXPECT_EQ(w.finish(), std::nullopt) << "finishing twice is harmless";
}

TEST(WavWriterTest, partialFramesAndGapsKeepTheDataWholeFrames)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("take.wav");
    {
        WavWriter w;
        ASSERT_EQ(w.open(path), std::nullopt);
        w.write("\x01\x02\x03", 3);   // the odd byte is dropped
        w.writeSilence(5000);          // a gap of 2500 frames
        // Not finished by hand: the destructor patches the header.
    }
    const QByteArray pcm = FakeCaptureBackend::pcmOfWav(path);
    ASSERT_EQ(pcm.size(), 2 + 5000);
    EXPECT_EQ(pcm.left(2), QByteArray("\x01\x02", 2));
    EXPECT_EQ(pcm.mid(2), QByteArray(5000, '\0'));
}

TEST(WavWriterTest, fileThatCannotBeCreatedGivesAGermanMessageAndTheReason)
{
    QTemporaryDir dir;
    WavWriter w;
    const std::optional<Error> error = w.open(dir.filePath("missing-folder/take.wav"));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->localizedDescription, "Aufnahmedatei konnte nicht angelegt werden.");
    EXPECT_TRUE(error->fullDescription.contains("missing-folder/take.wav")) << error->fullDescription.toStdString();
    EXPECT_FALSE(w.isOpen());
    EXPECT_TRUE(w.write("\0\0", 2).has_value());
}

TEST(WavWriterTest, fullDiskIsReportedInGerman)
{
    // /dev/full accepts the open and refuses every write, as a full disk does.
    WavWriter w;
    const std::optional<Error> error = w.open("/dev/full");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->localizedDescription, "Aufnahmedatei konnte nicht angelegt werden: kein Speicherplatz mehr frei.");
}

TEST(WavWriterTest, diskFullingUpMidTakeLeavesAValidFileOfWhatWasWritten)
{
    // A file size limit makes writes fail part-way, as a disk that fills up does.
    QTemporaryDir dir;
    const QString path = dir.filePath("take.wav");
    const QByteArray pcm = FakeCaptureBackend::tone(4000, 0.5); // 8000 bytes
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = WavWriter::kHeaderSize + 5001; // room for 2500 frames and one odd byte
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

    WavWriter w;
    std::optional<Error> first = w.open(path);
    std::optional<Error> second, third, finished;
    if (!first) {
        first = w.write(pcm.constData(), 4000);
        second = w.write(pcm.constData() + 4000, 4000);
        third = w.write(pcm.constData(), 2);
        finished = w.finish();
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(first, std::nullopt);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->localizedDescription, "Aufnahme konnte nicht gespeichert werden.");
    EXPECT_TRUE(third.has_value()) << "a failed writer stays failed";
    EXPECT_EQ(finished, std::nullopt);
    EXPECT_EQ(w.dataBytes(), 4000);
    EXPECT_EQ(FakeCaptureBackend::pcmOfWav(path), pcm.left(4000));
    EXPECT_EQ(QFileInfo(path).size(), WavWriter::kHeaderSize + 4000) << "the partial write is cut off";
}

} // namespace
