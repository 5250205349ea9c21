#pragma once

#include <QGroupBox>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QPushButton;
class Spinner;
class SprechwerkApp;

// The transcript block: the transcriber's state (the model's download shows in the header), the last
// transcript, and "Kopieren" / "In vorherige App einfügen" with their confirmation or error.
// The confirmation and the error are this block's own state.
class TranscriptBlock : public QGroupBox {
    Q_OBJECT
public:
    // How long "Kopiert ✓" / "Eingefügt ✓" stays: long enough to notice, then out of the way.
    static constexpr qint64 kConfirmationMs = 2000;

    explicit TranscriptBlock(SprechwerkApp* app, QWidget* parent = nullptr);

    QString injectInfo() const { return m_injectInfo.value_or(QString()); }
    QString injectError() const { return m_injectError.value_or(QString()); }

    // A window that is closed and opened again starts without an old confirmation or error.
    void resetLocalState();

private:
    void refresh();
    void copyTranscript();
    QCoro::Task<> insertTranscript();
    QCoro::Task<> clearInjectInfoLater();
    void setInjectInfo(std::optional<QString> info);
    void setInjectError(std::optional<QString> error);

    SprechwerkApp* m_app;
    std::optional<QString> m_injectInfo;
    std::optional<QString> m_injectError;

    Spinner* m_spinner = nullptr;
    QLabel* m_state = nullptr;
    QLabel* m_text = nullptr;
    QPushButton* m_copyButton = nullptr;
    QPushButton* m_insertButton = nullptr;
    QLabel* m_injectInfoLabel = nullptr;
    QLabel* m_injectErrorLabel = nullptr;
};
