#include "transcription/ModelStore.h"

#include "support/AppIdentity.h"
#include "support/Log.h"
#include "support/UserDefaults.h"
#include "transcription/ModelFileCheck.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>
#include <filesystem>
#include <memory>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>

namespace {

const QString kTag = QStringLiteral("ModelStore");

struct PinnedModel {
    const char* modelName;
    const char* fileName;
    qint64 size;
    const char* sha256;
};

// The files behind the engine's model identifiers, pinned by size and checksum. q8_0 is the
// fastest quantisation on a CPU here and nearly the smallest in memory.
const PinnedModel kPinnedModels[] = {
    {"large-v3-turbo", "ggml-large-v3-turbo-q8_0.bin", 874188075,
     "317eb69c11673c9de1e1f0d459b253999804ec71ac4c23c17ecf5fbe24e259a1"},
};

const char* const kDefaultBaseUrl = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";

// Files are hashed in blocks of this size, so that an 874 MB model never sits in memory.
constexpr qint64 kHashBlockBytes = 4 * 1024 * 1024;

QString configured(const char* envName, const char* settingKey)
{
    const QString env = qEnvironmentVariable(envName);
    if (!env.isEmpty())
        return env;
    return UserDefaults::settings().value(QLatin1String(settingKey)).toString();
}

Error failure(const QString& reason, const QString& detail = {})
{
    const QString localized = QStringLiteral("Sprachmodell konnte nicht geladen werden: ") + reason;
    return Error::make(localized, detail.isEmpty() ? localized : localized + QStringLiteral(" (") + detail + QLatin1Char(')'));
}

Error checksumFailure(const QString& detail)
{
    return failure(QStringLiteral("Die heruntergeladene Datei ist beschädigt (Größe oder Prüfsumme stimmt nicht). "
                                  "Sie wurde gelöscht; bitte erneut versuchen."),
                   detail);
}

QString networkReason(QNetworkReply::NetworkError error, int httpStatus)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("Der Server lehnt die Verbindung ab.");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("Der Server wurde nicht gefunden – besteht eine Internetverbindung?");
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("Der Server antwortet nicht mehr (Zeitüberschreitung).");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("Der Server hat die Verbindung vorzeitig beendet.");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("Die sichere Verbindung zum Server ist fehlgeschlagen.");
    case QNetworkReply::ContentNotFoundError:
        return QStringLiteral("Die Datei gibt es auf dem Server nicht (HTTP 404).");
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::AuthenticationRequiredError:
        return QStringLiteral("Der Server verweigert den Zugriff (HTTP %1).").arg(httpStatus);
    default:
        break;
    }
    if (httpStatus >= 400)
        return QStringLiteral("Der Server meldet einen Fehler (HTTP %1).").arg(httpStatus);
    return QStringLiteral("Netzwerkfehler beim Herunterladen.");
}

// The SHA-256 (lower-case hex) of a file, which must hold exactly `length` bytes; runs on a
// worker thread. Empty when the file cannot be read or has another length.
QByteArray sha256Hex(const QString& path, qint64 length)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != length)
        return {};
    qint64 left = length;
    while (left > 0) {
        const QByteArray block = file.read(std::min(left, kHashBlockBytes));
        if (block.isEmpty())
            return {};
        hash.addData(block);
        left -= block.size();
    }
    return hash.result().toHex();
}

QString markerPath(const QString& target)
{
    return target + QStringLiteral(".sha256");
}

// Marks a model file as verified, so that later starts need not hash 874 MB again.
void writeMarker(const QString& target, const QByteArray& sha256)
{
    QSaveFile marker(markerPath(target));
    if (marker.open(QIODevice::WriteOnly)) {
        marker.write(sha256);
        marker.commit();
    }
}

bool hasMarker(const QString& target, const QByteArray& sha256)
{
    QFile marker(markerPath(target));
    return marker.open(QIODevice::ReadOnly) && marker.readAll().trimmed() == sha256;
}

// Replaces target with source in one step: a reader never sees a half-written model.
bool atomicRename(const QString& source, const QString& target)
{
    std::error_code error;
    std::filesystem::rename(QFile::encodeName(source).toStdString(), QFile::encodeName(target).toStdString(), error);
    return !error;
}

// What one HTTP attempt has seen; shared between the reply's signal handler and the awaiting
// coroutine.
struct Transfer {
    QFile file;
    qint64 offset = 0;   // bytes in the part file before this attempt
    qint64 received = 0; // bytes written in this attempt
    qint64 expected = 0;
    bool statusChecked = false;
    bool accepted = false;     // a 200 or a 206 that continues at offset
    bool tooLarge = false;     // the server sent more than the pinned size
    bool writeFailed = false;
    bool badRange = false;     // a 206 that does not continue where the part file ends
};

} // namespace

ModelStore::ModelStore(QObject* parent) : QObject(parent), m_network(new QNetworkAccessManager(this))
{
}

ModelStore::~ModelStore() = default;

QString ModelStore::modelsDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/')
           + AppIdentity::bundleIdentifier() + QStringLiteral("/models");
}

Result<ModelStore::Source> ModelStore::pinnedSource(const QString& modelName)
{
    for (const PinnedModel& pinned : kPinnedModels) {
        if (modelName == QLatin1String(pinned.modelName)) {
            Source source;
            source.fileName = QString::fromLatin1(pinned.fileName);
            source.url = QUrl(QString::fromLatin1(kDefaultBaseUrl) + QLatin1Char('/') + source.fileName);
            source.size = pinned.size;
            source.sha256 = QByteArray(pinned.sha256);
            return source;
        }
    }
    return failure(QStringLiteral("Unbekanntes Modell „%1“.").arg(modelName));
}

Result<ModelStore::Source> ModelStore::resolve(const QString& modelName)
{
    Result<Source> pinned = pinnedSource(modelName);
    if (!pinned.ok())
        return pinned;
    Source source = pinned.value();

    const QString localFile = configured(kFileEnv, kFileSetting);
    if (!localFile.isEmpty()) {
        source.localFile = localFile;
        return source;
    }

    const QString baseUrl = configured(kUrlEnv, kUrlSetting);
    if (!baseUrl.isEmpty()) {
        QString base = baseUrl;
        while (base.endsWith(QLatin1Char('/')))
            base.chop(1);
        const QUrl url(base + QLatin1Char('/') + source.fileName);
        if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
            return failure(QStringLiteral("Die eingestellte Download-Adresse „%1“ ist keine http(s)-Adresse.").arg(baseUrl));
        source.url = url;
    }

    // Another file needs its own checksum and size, both; the pinned ones guard a mirror.
    const QString sha = configured(kSha256Env, kSha256Setting).trimmed().toLower();
    const QString size = configured(kSizeEnv, kSizeSetting).trimmed();
    if (!sha.isEmpty() || !size.isEmpty()) {
        bool sizeOk = false;
        const qint64 bytes = size.toLongLong(&sizeOk);
        static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
        if (!hex.match(sha).hasMatch() || !sizeOk || bytes <= 0)
            return failure(QStringLiteral("Für ein anderes Modell müssen SHA-256 (64 Hex-Zeichen) und Größe in Bytes "
                                          "zusammen angegeben werden."));
        source.sha256 = sha.toLatin1();
        source.size = bytes;
    }
    return source;
}

int ModelStore::percent() const
{
    if (m_bytesTotal <= 0)
        return 0;
    return int(std::clamp<qint64>(m_bytesReceived * 100 / m_bytesTotal, 0, 100));
}

QString ModelStore::progressText() const
{
    return QStringLiteral("lade Sprachmodell … %1\u00a0%").arg(percent());
}

void ModelStore::setDownloading(bool downloading)
{
    if (m_downloading == downloading)
        return;
    m_downloading = downloading;
    Q_EMIT downloadingChanged(downloading);
}

void ModelStore::beginChecking()
{
    if (m_checking++ == 0)
        Q_EMIT checkingChanged(true);
}

void ModelStore::endChecking()
{
    if (m_checking > 0 && --m_checking == 0)
        Q_EMIT checkingChanged(false);
}

bool ModelStore::isPresent(const QString& modelName)
{
    const Result<Source> source = resolve(modelName);
    if (!source.ok())
        return false;
    if (!source.value().localFile.isEmpty())
        return QFileInfo(source.value().localFile).isFile();
    const QFileInfo file(modelsDirectory() + QLatin1Char('/') + source.value().fileName);
    return file.isFile() && file.size() == source.value().size;
}

QCoro::Task<Result<QString>> ModelStore::chooseModelFile(QString path)
{
    QPointer<ModelStore> self(this);
    beginChecking();
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const Result<ModelFileCheck::Info> checked = co_await QtConcurrent::run(ModelFileCheck::check, absolute);
    if (!self)
        co_return failure(QStringLiteral("Abgebrochen."));
    endChecking();
    if (!checked.ok()) {
        Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("chosen model file refused: ") + checked.error().fullDescription);
        co_return Error::make(QStringLiteral("Die gewählte Datei ist kein nutzbares Whisper-Modell: ")
                                  + checked.error().localizedDescription,
                              checked.error().fullDescription);
    }
    // A setting that could not be saved is reported where the user looks; the file is used in
    // this session all the same.
    UserDefaults::write(QLatin1String(kFileSetting), absolute);
    Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("model file chosen: ") + absolute);
    co_return absolute;
}

void ModelStore::reportProgress(qint64 received, qint64 total, bool force)
{
    m_bytesReceived = received;
    m_bytesTotal = total;
    // A per-mille step at most: the window need not redraw for every network packet.
    const int perMille = total > 0 ? int(received * 1000 / total) : 0;
    if (!force && perMille == m_reportedPerMille)
        return;
    m_reportedPerMille = perMille;
    Q_EMIT progressChanged(received, total);
}

QCoro::Task<Result<QString>> ModelStore::ensure(QString modelName)
{
    // Failures are not logged here: the caller logs them with its own context.
    const Result<Source> source = resolve(modelName);
    if (!source.ok())
        co_return source.error();
    co_return co_await ensure(source.value());
}

QCoro::Task<Result<QString>> ModelStore::ensure(Source source)
{
    if (!source.localFile.isEmpty()) {
        // A file the user named is their choice; it is not ours to fetch or to check.
        const QFileInfo info(source.localFile);
        if (!info.isFile() || !info.isReadable()) {
            co_return failure(QStringLiteral("Die eingestellte Modelldatei „%1“ fehlt oder ist nicht lesbar.")
                                  .arg(source.localFile));
        }
        co_return info.absoluteFilePath();
    }

    const QString directory = modelsDirectory();
    const QString target = directory + QLatin1Char('/') + source.fileName;
    if (m_active.contains(target)) {
        const AsyncLatch<Result<QString>> latch = m_active.value(target);
        co_return co_await latch;
    }
    if (!QDir().mkpath(directory))
        co_return failure(QStringLiteral("Der Modellordner „%1“ kann nicht angelegt werden.").arg(directory));

    AsyncLatch<Result<QString>> latch;
    m_active.insert(target, latch);
    QPointer<ModelStore> self(this);
    Result<QString> result = co_await fetch(source, target);
    if (self) {
        m_active.remove(target);
        setDownloading(false);
    }
    latch.set(result);
    co_return result;
}

QCoro::Task<Result<QString>> ModelStore::fetch(Source source, QString target)
{
    QPointer<ModelStore> self(this);
    const Error gone = failure(QStringLiteral("Abgebrochen."));

    // A file of the right size is used once its checksum has been seen to match.
    const QFileInfo present(target);
    if (present.isFile() && present.size() == source.size) {
        if (hasMarker(target, source.sha256))
            co_return target;
        beginChecking();
        const QByteArray actual = co_await QtConcurrent::run(sha256Hex, target, source.size);
        if (!self)
            co_return gone;
        endChecking();
        if (actual == source.sha256) {
            writeMarker(target, source.sha256);
            co_return target;
        }
        Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("checksum mismatch, fetching again: ") + target);
    } else if (present.exists()) {
        Log::write(QStringLiteral("🔎"), kTag, QStringLiteral("wrong size %1 (expected %2), fetching again: %3")
                                                   .arg(present.size()).arg(source.size).arg(target));
    }
    // A replaced file must not pass as verified.
    QFile::remove(markerPath(target));

    const QString partPath = target + QStringLiteral(".part");
    setDownloading(true);
    for (int attempt = 1;; ++attempt) {
        qint64 have = QFileInfo(partPath).exists() ? QFileInfo(partPath).size() : 0;
        if (have > source.size) {
            QFile::remove(partPath);
            have = 0;
        }
        reportProgress(have, source.size, true);
        if (have == source.size)
            break; // complete already; verified below

        auto transfer = std::make_shared<Transfer>();
        transfer->file.setFileName(partPath);
        transfer->offset = have;
        transfer->expected = source.size;
        if (!transfer->file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            co_return failure(QStringLiteral("Die Datei „%1“ kann nicht geschrieben werden.").arg(partPath),
                              transfer->file.errorString());
        }

        QNetworkRequest request(source.url);
        request.setTransferTimeout(kTransferTimeoutMs);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Sprechwerk"));
        if (have > 0) {
            request.setRawHeader("Range", "bytes=" + QByteArray::number(have) + '-');
            Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("resuming download at byte %1: %2").arg(have).arg(source.url.toString()));
        } else {
            Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("downloading %1").arg(source.url.toString()));
        }

        QNetworkReply* reply = m_network->get(request);
        auto take = [this, reply, transfer] {
            Transfer& t = *transfer;
            if (!t.statusChecked) {
                const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                if (!status.isValid())
                    return; // headers not complete yet
                t.statusChecked = true;
                if (status.toInt() == 200) {
                    // The server ignored the range or this is a fresh start: begin from zero.
                    t.accepted = true;
                    if (t.offset > 0) {
                        t.file.resize(0);
                        t.offset = 0;
                    }
                } else if (status.toInt() == 206) {
                    const QByteArray range = reply->rawHeader("Content-Range");
                    t.accepted = range.startsWith("bytes " + QByteArray::number(t.offset) + '-');
                    t.badRange = !t.accepted;
                    if (t.badRange)
                        reply->abort();
                }
            }
            if (!t.accepted || !reply->isOpen())
                return; // an error page is not model data; an aborted reply has nothing more
            const QByteArray data = reply->readAll();
            if (data.isEmpty())
                return;
            if (t.offset + t.received + data.size() > t.expected) {
                t.tooLarge = true;
                reply->abort();
                return;
            }
            if (t.file.write(data) != data.size()) {
                t.writeFailed = true;
                reply->abort();
                return;
            }
            t.received += data.size();
            reportProgress(t.offset + t.received, t.expected);
        };
        QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
        co_await reply;
        if (!self)
            co_return gone;
        take(); // whatever arrived with the end of the reply
        const QNetworkReply::NetworkError error = reply->error();
        const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QString errorDetail = source.url.toString() + QStringLiteral(": ") + reply->errorString();
        reply->deleteLater();
        // The file is buffered: its last bytes reach the disk only now, and a full disk tells
        // only now, not at the write that filled the buffer.
        if (!transfer->writeFailed && !transfer->file.flush())
            transfer->writeFailed = true;
        const QString writeError = transfer->file.errorString();
        transfer->file.close();

        if (transfer->writeFailed) {
            // Kept: once there is room again, the download goes on from here.
            co_return failure(QStringLiteral("Die Datei „%1“ konnte nicht geschrieben werden – ist der Datenträger voll?")
                                  .arg(partPath),
                              writeError);
        }
        if (transfer->tooLarge) {
            QFile::remove(partPath);
            co_return checksumFailure(QStringLiteral("server sent more than %1 bytes").arg(source.size));
        }
        if (transfer->badRange || httpStatus == 416) {
            // The server and the part file disagree about where to go on: start afresh.
            QFile::remove(partPath);
            if (attempt < kMaxAttempts)
                continue;
        }
        if (error != QNetworkReply::NoError) {
            if (transfer->received > 0 && attempt < kMaxAttempts)
                continue; // it was flowing: resume where it broke off
            co_return failure(networkReason(error, httpStatus), errorDetail);
        }
        if (transfer->offset + transfer->received < source.size && transfer->received > 0 && attempt < kMaxAttempts)
            continue;
        break;
    }

    const qint64 size = QFileInfo(partPath).size();
    if (size < source.size) {
        // Incomplete, not wrong: kept, so that the next attempt goes on from here. Qt reports a
        // connection closed early either as an error or as a short reply; both read the same.
        co_return failure(networkReason(QNetworkReply::RemoteHostClosedError, 0),
                          QStringLiteral("%1: %2 of %3 bytes").arg(source.url.toString()).arg(size).arg(source.size));
    }
    // Hashed from the disk, off the main thread: what is checked is exactly what the engine will
    // read, including the part an earlier run left behind.
    // Checking begins before the download ends, so that watchers never see a gap between them.
    beginChecking();
    setDownloading(false);
    const QByteArray actual = co_await QtConcurrent::run(sha256Hex, partPath, size);
    if (!self)
        co_return gone;
    endChecking();
    if (size != source.size || actual != source.sha256) {
        QFile::remove(partPath);
        co_return checksumFailure(QStringLiteral("%1: %2 bytes, sha256 %3; expected %4 bytes, sha256 %5")
                                      .arg(source.url.toString())
                                      .arg(size)
                                      .arg(QString::fromLatin1(actual))
                                      .arg(source.size)
                                      .arg(QString::fromLatin1(source.sha256)));
    }
    if (!atomicRename(partPath, target))
        co_return failure(QStringLiteral("Die Datei „%1“ kann nicht angelegt werden.").arg(target));
    writeMarker(target, source.sha256);
    reportProgress(source.size, source.size, true);
    Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("model verified: ") + target);
    co_return target;
}
