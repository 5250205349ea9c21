#include "ui/StartupOptions.h"

#include "app/Autostart.h"
#include "app/SprechwerkApp.h"
#include "support/UserDefaults.h"
#include "ui/Blocks.h"
#include "ui/UiStyle.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

using UiStyle::Tone;

StartupOptions::StartupOptions(SprechwerkApp* app, QWidget* parent) : QWidget(parent), m_app(app)
{
    setObjectName(QStringLiteral("startupOptions"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* row = Blocks::row(10);
    m_launchAtLogin = new QCheckBox(QStringLiteral("Beim Anmelden starten"), this);
    m_launchAtLogin->setObjectName(QStringLiteral("launchAtLogin"));
    m_launchAtLogin->setToolTip(QStringLiteral("Startet Sprechwerk mit der Anmeldung am Desktop (Autostart-Eintrag)."));
    UiStyle::makeCaption(m_launchAtLogin);
    m_activateAtLaunch = new QCheckBox(QStringLiteral("Beim Start aktivieren"), this);
    m_activateAtLaunch->setObjectName(QStringLiteral("activateAtLaunch"));
    m_activateAtLaunch->setToolTip(QStringLiteral("Die Push-to-Talk-Taste ist nach dem Start gleich aktiv, ohne „Aktivieren“."));
    UiStyle::makeCaption(m_activateAtLaunch);
    row->addWidget(m_launchAtLogin);
    row->addWidget(m_activateAtLaunch);
    row->addStretch(1);
    column->addLayout(row);
    m_error = UiStyle::caption(QString(), Tone::red, true, this);
    m_error->setObjectName(QStringLiteral("startupError"));
    m_error->hide();
    column->addWidget(m_error);

    connect(m_launchAtLogin, &QCheckBox::toggled, this, &StartupOptions::setLaunchAtLogin);
    connect(m_activateAtLaunch, &QCheckBox::toggled, this, &StartupOptions::setActivateAtLaunch);
    refresh();
}

void StartupOptions::refresh()
{
    const QSignalBlocker a(m_launchAtLogin);
    const QSignalBlocker b(m_activateAtLaunch);
    m_launchAtLogin->setChecked(Autostart::isEnabled());
    m_activateAtLaunch->setChecked(
        UserDefaults::settings().value(QLatin1String(SprechwerkApp::kActivateAtLaunchKey), false).toBool());
}

void StartupOptions::setLaunchAtLogin(bool on)
{
    const Result<bool> done = on ? Autostart::enable() : Autostart::disable();
    m_error->setVisible(!done.ok());
    m_error->setText(done.ok() ? QString() : QStringLiteral("⚠️ ") + done.error().localizedDescription);
    refresh();
}

void StartupOptions::setActivateAtLaunch(bool on)
{
    UserDefaults::write(QLatin1String(SprechwerkApp::kActivateAtLaunchKey), on);
    refresh();
}
