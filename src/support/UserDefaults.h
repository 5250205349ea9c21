#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

// The user defaults database: QSettings of organisation "Sprechwerk", application "Sprechwerk",
// with the keys exactly as the product names them. Every value is written when it changes.
namespace UserDefaults {
inline QSettings settings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Sprechwerk"),
                     QStringLiteral("Sprechwerk"));
}

// Stores value under key (an invalid QVariant removes the key) and makes sure it reached the
// settings file. A write that did not (a read-only file, a full disk) is told where the user
// looks (SettingsStatus) and in the log; the value still holds for the running session, since
// the callers keep it in memory. Returns whether it was saved.
bool write(const QString& key, const QVariant& value);

// Flushes the writes made through settings and checks them (sync(), then status()), with the
// same reporting as write(). For callers that change several keys at once.
bool commit(QSettings& settings);
} // namespace UserDefaults
