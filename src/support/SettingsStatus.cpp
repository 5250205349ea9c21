#include "support/SettingsStatus.h"

#include "support/Log.h"

#include <QCoreApplication>

SettingsStatus* SettingsStatus::instance()
{
    // Lives as long as the process; parented to nothing, so that it outlives every service
    // that writes through it.
    static SettingsStatus* status = new SettingsStatus();
    return status;
}

QString SettingsStatus::headline()
{
    return QStringLiteral("Einstellungen konnten nicht gespeichert werden.");
}

void SettingsStatus::reportFailure(const QString& reason)
{
    const QString message = reason.isEmpty() ? headline() : headline() + QLatin1Char(' ') + reason;
    Log::write(QStringLiteral("🔴"), QStringLiteral("Settings"), message);
    if (m_message == message)
        return;
    m_message = message;
    Q_EMIT messageChanged(m_message);
}

void SettingsStatus::reportSuccess()
{
    if (m_message.isEmpty())
        return;
    m_message.clear();
    Q_EMIT messageChanged(m_message);
}
