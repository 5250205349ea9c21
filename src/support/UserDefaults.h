#pragma once

#include <QSettings>

// The user defaults database: QSettings of organisation "Sprechwerk", application "Sprechwerk",
// with the keys exactly as the product names them. Every value is written when it changes.
namespace UserDefaults {
inline QSettings settings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Sprechwerk"),
                     QStringLiteral("Sprechwerk"));
}
} // namespace UserDefaults
