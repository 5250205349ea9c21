#pragma once

#include "transcription/Transcriber.h"

#include <QObject>
#include <QPointer>
#include <QString>

class ModelStore;

// Where the speech model stands, as the user sees it before the first dictation: missing,
// downloading (with per cent), checking, loading, loaded, or failed with the German reason.
struct ModelState {
    enum class Kind { missing, downloading, checking, loading, loaded, failed };
    Kind kind = Kind::loading;
    int percent = 0;  // only for downloading
    QString reason;   // only for failed
    bool operator==(const ModelState&) const = default;

    // One German line: "Sprachmodell wird heruntergeladen … 37 %". Numbers and their unit are
    // joined by a non-breaking space, so that a wrapped line never splits them.
    QString text() const;
    // Whether a new attempt makes sense: a failed download or load.
    bool canRetry() const { return kind == Kind::failed; }
    // Whether work is under way (a spinner turns).
    bool isBusy() const { return kind == Kind::downloading || kind == Kind::checking || kind == Kind::loading; }
};

// Combines the model store (download, checksum, a picked file's check) and the transcriber's
// model load into one observable ModelState. The store is absent with the fake engine.
class ModelStatus : public QObject {
    Q_OBJECT
public:
    ModelStatus(Transcriber* transcriber, ModelStore* store, QObject* parent = nullptr);

    ModelState state() const { return m_state; }
    // The state for these facts; the rules in one place.
    static ModelState combine(const Transcriber::ModelLoad& load, bool downloading, int percent, bool checking,
                              bool present);

public Q_SLOTS:
    void update();

Q_SIGNALS:
    void stateChanged(const ModelState& state);

private:
    QPointer<Transcriber> m_transcriber;
    QPointer<ModelStore> m_store;
    ModelState m_state;
};
