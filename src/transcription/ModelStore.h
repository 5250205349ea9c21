#pragma once

#include "support/AsyncLatch.h"
#include "support/Result.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

// Finds the Whisper model file for a model identifier and fetches it when it is missing.
// A download goes into "<file>.part", resumes with a Range request after an interruption and
// becomes the model file only after its size and SHA-256 match the pinned values: downloaded
// data is never used unchecked.
class ModelStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool downloading READ isDownloading NOTIFY downloadingChanged)
    Q_PROPERTY(qint64 bytesReceived READ bytesReceived NOTIFY progressChanged)
    Q_PROPERTY(qint64 bytesTotal READ bytesTotal NOTIFY progressChanged)
    Q_PROPERTY(bool checking READ isChecking NOTIFY checkingChanged)
public:
    struct Source {
        QString fileName;  // name inside the models folder
        QUrl url;          // where it is fetched from
        qint64 size = 0;   // pinned size in bytes
        QByteArray sha256; // pinned SHA-256, lower-case hex
        QString localFile; // when set: a model file named by the user, used as it is, never fetched
    };

    // Overrides for offline installs, mirrors and tests; the environment wins over the setting.
    // A model file is used as it is. A base URL replaces the source's folder; the file's pinned
    // checksum still applies unless a SHA-256 and a size are given together.
    static constexpr const char* kFileEnv = "SPRECHWERK_MODEL_FILE";
    static constexpr const char* kUrlEnv = "SPRECHWERK_MODEL_URL";
    static constexpr const char* kSha256Env = "SPRECHWERK_MODEL_SHA256";
    static constexpr const char* kSizeEnv = "SPRECHWERK_MODEL_SIZE";
    static constexpr const char* kFileSetting = "modelFile";
    static constexpr const char* kUrlSetting = "modelBaseURL";
    static constexpr const char* kSha256Setting = "modelSHA256";
    static constexpr const char* kSizeSetting = "modelSize";

    // A download that delivered data and then broke off is resumed this many times in a row
    // before the error goes to the user; an attempt that delivers nothing is not repeated.
    static constexpr int kMaxAttempts = 4;
    // A connection that delivers nothing for this long is given up (and resumed if it had
    // delivered something before).
    static constexpr int kTransferTimeoutMs = 30000;

    explicit ModelStore(QObject* parent = nullptr);
    ~ModelStore() override;

    // <GenericDataLocation>/de.sprechwerk.Sprechwerk/models
    static QString modelsDirectory();
    // The pinned file behind a model identifier, or an error for an unknown one.
    static Result<Source> pinnedSource(const QString& modelName);
    // The pinned source with the user's overrides applied.
    static Result<Source> resolve(const QString& modelName);

    // Whether the model file for the identifier is on disk already (the user's own file, or
    // the downloaded one at its pinned size), so that a load need not fetch it first.
    static bool isPresent(const QString& modelName);

    // The path of a verified model file for the identifier, fetched first if needed.
    QCoro::Task<Result<QString>> ensure(QString modelName);
    QCoro::Task<Result<QString>> ensure(Source source);

    // A model file the user picked: checked (header and tensor table, off the main thread)
    // and, when it is a model, stored as the model file setting. A file that is not a model
    // leaves the setting as it was; the error says why in German. The pinned checksum belongs
    // to the downloaded default and does not apply to the user's own file.
    QCoro::Task<Result<QString>> chooseModelFile(QString path);

    bool isDownloading() const { return m_downloading; }
    // While a model file is checked (checksum of a download, or the layout of a picked file).
    bool isChecking() const { return m_checking > 0; }
    qint64 bytesReceived() const { return m_bytesReceived; }
    qint64 bytesTotal() const { return m_bytesTotal; }
    // Whole percent of the running download, 0 … 100.
    int percent() const;
    // "lade Sprachmodell … 37 %", for the window and the toast; the number and its per cent
    // sign are joined by a non-breaking space, so that a wrapped line never splits them.
    QString progressText() const;

Q_SIGNALS:
    void downloadingChanged(bool downloading);
    void progressChanged(qint64 bytesReceived, qint64 bytesTotal);
    void checkingChanged(bool checking);

private:
    QCoro::Task<Result<QString>> fetch(Source source, QString target);
    void setDownloading(bool downloading);
    void beginChecking();
    void endChecking();
    void reportProgress(qint64 received, qint64 total, bool force = false);

    QNetworkAccessManager* m_network;
    bool m_downloading = false;
    int m_checking = 0; // checks running; several may overlap
    qint64 m_bytesReceived = 0;
    qint64 m_bytesTotal = 0;
    int m_reportedPerMille = -1;
    // One download per target file, shared by everyone who asks for it meanwhile.
    QHash<QString, AsyncLatch<Result<QString>>> m_active;
};
