#pragma once

#include <QObject>
#include <QString>

// Whether the settings could be saved, for the window: the German message of the last write
// that failed, empty while writes succeed. One per process; written only by UserDefaults.
class SettingsStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
public:
    static SettingsStatus* instance();

    // "Einstellungen konnten nicht gespeichert werden." and the reason; empty when the last
    // write was saved.
    QString message() const { return m_message; }

    // The headline every failure starts with.
    static QString headline();

    // A write failed for this German reason: message, and the log line that says the same.
    void reportFailure(const QString& reason);
    // A write reached the file: whatever failed before has been saved with it.
    void reportSuccess();

Q_SIGNALS:
    void messageChanged(const QString& message);

private:
    SettingsStatus() = default;
    QString m_message;
};
