#pragma once

#include "transcription/ModelStatus.h"

#include <QWidget>
#include <qcoro/qcorotask.h>

class QLabel;
class QProgressBar;
class QPushButton;
class Spinner;
class SprechwerkApp;

// The window's heading: the logo and the name, settings that could not be saved, and where
// the speech model stands, so that the user sees it first: missing, downloading (with a bar), checking,
// loading, loaded, or failed with the reason and "Erneut versuchen". "Modelldatei wählen …"
// uses a model file the user already has.
class HeaderView : public QWidget {
    Q_OBJECT
public:
    explicit HeaderView(SprechwerkApp* app, QWidget* parent = nullptr);

    // Checks the file and, when it is a model, stores it as the model file and loads it; a
    // file that is not a model leaves everything as it was and says why (chooseError()).
    // The button runs this with the file picked in the file dialog.
    QCoro::Task<> useModelFile(QString path);
    QString chooseError() const;

private:
    void refresh();
    void chooseModelFile();
    void setDownloadProgress(bool downloading, qint64 bytesReceived, qint64 bytesTotal);
    void setChooseError(const QString& message);
    void showSettingsMessage(const QString& message);

    SprechwerkApp* m_app;
    Spinner* m_spinner = nullptr;
    QLabel* m_modelIcon = nullptr;
    QLabel* m_modelState = nullptr;
    QProgressBar* m_downloadBar = nullptr;
    QPushButton* m_retry = nullptr;
    QPushButton* m_choose = nullptr;
    QLabel* m_chooseError = nullptr;
    QLabel* m_settingsError = nullptr;
};
