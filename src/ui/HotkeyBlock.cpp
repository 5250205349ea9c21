#include "ui/HotkeyBlock.h"

#include "app/PlatformRoutes.h"
#include "app/PushToTalkCoordinator.h"
#include "app/SprechwerkApp.h"
#include "support/HelpLink.h"
#include "ui/PTTStatusView.h"
#include "ui/StartupOptions.h"
#include "ui/UiStyle.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaEnum>
#include <QPushButton>
#include <QVBoxLayout>

using UiStyle::Tone;

namespace {

constexpr int kPickerMaxWidth = 220;
constexpr int kPermissionIconSize = 14;

} // namespace

HotkeyBlock::HotkeyBlock(SprechwerkApp* app, QWidget* parent) : QGroupBox(parent), m_app(app)
{
    setObjectName(QStringLiteral("hotkeyBlock"));
    m_column = Blocks::column(this);

    auto* keyRow = Blocks::row(6);
    keyRow->addWidget(new QLabel(QStringLiteral("Taste:"), this));
    m_picker = Blocks::picker(this);
    m_picker->setObjectName(QStringLiteral("hotkeyPicker"));
    m_picker->setMaximumWidth(kPickerMaxWidth);
    for (HotkeyChoice choice : HotkeyChoices::allCases())
        m_picker->addItem(HotkeyChoices::label(choice), HotkeyChoices::rawValue(choice));
    connect(m_picker, &QComboBox::activated, this, [this](int index) {
        const QList<HotkeyChoice> all = HotkeyChoices::allCases();
        if (index >= 0 && index < all.size())
            m_app->hotkey()->setChoice(all[index]);
    });
    keyRow->addWidget(m_picker);
    keyRow->addStretch(1);
    m_column->addLayout(keyRow);

    auto* statusRow = Blocks::row(6);
    statusRow->addWidget(new QLabel(QStringLiteral("Status:"), this));
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("hotkeyStatus"));
    UiStyle::makeBold(m_status);
    statusRow->addWidget(m_status);
    statusRow->addStretch(1);
    m_toggle = new QPushButton(this);
    m_toggle->setObjectName(QStringLiteral("hotkeyToggle"));
    connect(m_toggle, &QPushButton::clicked, this, &HotkeyBlock::toggle);
    statusRow->addWidget(m_toggle);
    m_column->addLayout(statusRow);
    m_column->addWidget(new StartupOptions(m_app, this));

    // Why the key cannot work right now (Fn under X11, a lost X server), in the monitor's words.
    m_message = UiStyle::caption(QString(), Tone::red, true, this);
    m_message->setObjectName(QStringLiteral("hotkeyMessage"));
    m_column->addWidget(m_message);

    m_route = UiStyle::caption(QString(), Tone::secondary, true, this);
    m_route->setObjectName(QStringLiteral("hotkeyRoute"));
    m_column->addWidget(m_route);
    m_routeHints = UiStyle::caption(QString(), Tone::secondary, true, this);
    m_routeHints->setObjectName(QStringLiteral("hotkeyRouteHints"));
    m_column->addWidget(m_routeHints);
    auto* configureRow = Blocks::row(Blocks::kInnerSpacing);
    m_configureShortcut =
        Blocks::button(QStringLiteral("Tastenkürzel ändern …"), {}, this, QStringLiteral("configureShortcut"));
    connect(m_configureShortcut, &QPushButton::clicked, this, [this] { m_app->hotkey()->configureShortcut(); });
    configureRow->addWidget(m_configureShortcut);
    configureRow->addStretch(1);
    m_column->addLayout(configureRow);

    auto* permissions = new QVBoxLayout;
    permissions->setSpacing(4);
    auto permissionRow = [this, permissions](const QString& name, const QString& objectName, QLabel** labelOut) {
        auto* r = Blocks::row(6);
        auto* icon = new QLabel(this);
        icon->setObjectName(objectName + QStringLiteral("Icon"));
        icon->setFixedSize(kPermissionIconSize, kPermissionIconSize);
        auto* label = UiStyle::caption(name, Tone::secondary, false, this);
        label->setObjectName(objectName + QStringLiteral("Label"));
        r->addWidget(icon);
        r->addWidget(label);
        r->addStretch(1);
        permissions->addLayout(r);
        *labelOut = label;
        return icon;
    };
    m_inputMonitoringIcon = permissionRow(QStringLiteral("Eingabeüberwachung"), QStringLiteral("inputMonitoring"), &m_inputMonitoringLabel);
    m_accessibilityIcon = permissionRow(QStringLiteral("Tasten senden"), QStringLiteral("accessibility"), &m_accessibilityLabel);
    m_column->addLayout(permissions);

    m_outputRoutes = new QWidget(this);
    m_outputRoutes->setObjectName(QStringLiteral("outputRoutes"));
    auto* routesColumn = new QVBoxLayout(m_outputRoutes);
    routesColumn->setContentsMargins(0, 0, 0, 0);
    routesColumn->setSpacing(4);
    m_column->addWidget(m_outputRoutes);

    m_permissionHelp = new QWidget(this);
    m_permissionHelp->setObjectName(QStringLiteral("permissionHelp"));
    auto* helpColumn = new QVBoxLayout(m_permissionHelp);
    helpColumn->setContentsMargins(0, 0, 0, 0);
    helpColumn->setSpacing(Blocks::kInnerSpacing);
    auto* instruction = UiStyle::caption(QString(), Tone::secondary, true, m_permissionHelp);
    instruction->setObjectName(QStringLiteral("permissionInstruction"));
    instruction->setTextFormat(Qt::RichText);
    instruction->setText(UiStyle::emphasisToHtml(
        QStringLiteral("Sprechwerk braucht Lesezugriff auf die Tastatur (**Eingabeüberwachung**): siehe Hilfe → "
                       "Berechtigungen, danach ab- und wieder anmelden. Nach dem Neustart erneut 'Aktivieren' klicken.")));
    helpColumn->addWidget(instruction);
    auto* helpButtons = Blocks::row(Blocks::kInnerSpacing);
    auto* openHelp =
        Blocks::button(QStringLiteral("Eingabeüberwachung öffnen"), {}, m_permissionHelp, QStringLiteral("openPermissionHelp"));
    connect(openHelp, &QPushButton::clicked, this, [] { HelpLink::open(HelpLink::permissions); });
    auto* recheck = Blocks::button(QStringLiteral("Nochmal prüfen"), {}, m_permissionHelp, QStringLiteral("recheckPermissions"));
    connect(recheck, &QPushButton::clicked, this, [this] { m_app->hotkey()->refreshPermissions(); });
    helpButtons->addWidget(openHelp);
    helpButtons->addWidget(recheck);
    helpButtons->addStretch(1);
    helpColumn->addLayout(helpButtons);
    m_column->addWidget(m_permissionHelp);

    // The coordinator's status view goes here once the coordinator exists (setCoordinator).
    m_hint = UiStyle::caption(QString(), Tone::secondary, true, this);
    m_hint->setObjectName(QStringLiteral("hotkeyHint"));
    m_column->addWidget(m_hint);

    HotkeyMonitor* hotkey = m_app->hotkey();
    for (auto signal : {&HotkeyMonitor::hasInputMonitoringChanged, &HotkeyMonitor::hasAccessibilityChanged})
        connect(hotkey, signal, this, &HotkeyBlock::refresh);
    connect(hotkey, &HotkeyMonitor::statusChanged, this, &HotkeyBlock::refresh);
    connect(hotkey, &HotkeyMonitor::choiceChanged, this, &HotkeyBlock::refresh);
    connect(hotkey, &HotkeyMonitor::statusMessageChanged, this, &HotkeyBlock::refresh);
    connect(hotkey, &HotkeyMonitor::routeChanged, this, &HotkeyBlock::refresh);
    connect(m_app, &SprechwerkApp::pttChanged, this, &HotkeyBlock::setCoordinator);
    connect(m_app->backends().routes.get(), &PlatformRoutes::changed, this, &HotkeyBlock::refreshOutputRoutes);
    // "Tasten senden" follows the paste key's route where it has one.
    connect(m_app->backends().routes.get(), &PlatformRoutes::changed, this, &HotkeyBlock::refresh);
    setCoordinator(m_app->ptt());
    refresh();
    refreshOutputRoutes();
}

Blocks::StatusWord HotkeyBlock::statusWord(HotkeyMonitor::Status status, bool keyMissing)
{
    const bool active = status == HotkeyMonitor::Status::enabled || status == HotkeyMonitor::Status::enabledListenOnly;
    if (active && keyMissing)
        return {QStringLiteral("keine Taste"), Tone::red};
    switch (status) {
    case HotkeyMonitor::Status::disabled: return {QStringLiteral("aus"), Tone::secondary};
    case HotkeyMonitor::Status::enabled: return {QStringLiteral("aktiv (konsumiert)"), Tone::green};
    case HotkeyMonitor::Status::enabledListenOnly: return {QStringLiteral("aktiv (listen-only)"), Tone::yellow};
    case HotkeyMonitor::Status::permissionDenied: return {QStringLiteral("Permissions fehlen"), Tone::red};
    }
    return {};
}

void HotkeyBlock::toggle()
{
    HotkeyMonitor* hotkey = m_app->hotkey();
    const auto status = hotkey->status();
    if (status == HotkeyMonitor::Status::enabled || status == HotkeyMonitor::Status::enabledListenOnly) {
        hotkey->stop();
        return;
    }
    hotkey->start();
    // Only the compositor's commands carry the key: nothing reads it by itself, so what the
    // user needs now is the binding for the compositor, and why the other ways are closed.
    if (hotkey->route() == QLatin1String("command"))
        HelpLink::open(HelpLink::waylandKey);
}

void HotkeyBlock::refresh()
{
    HotkeyMonitor* hotkey = m_app->hotkey();
    const HotkeyChoice choice = hotkey->choice();
    setTitle(QStringLiteral("Push-to-Talk (") + HotkeyChoices::shortText(choice) + QLatin1Char(')'));
    m_picker->setCurrentIndex(int(HotkeyChoices::allCases().indexOf(choice)));

    const auto status = hotkey->status();
    const Blocks::StatusWord word = statusWord(status, hotkey->routeKeyMissing());
    m_status->setText(word.text);
    UiStyle::setTone(m_status, word.tone);
    const bool active = status == HotkeyMonitor::Status::enabled || status == HotkeyMonitor::Status::enabledListenOnly;
    m_toggle->setText(active ? QStringLiteral("Deaktivieren") : QStringLiteral("Aktivieren"));

    m_message->setText(hotkey->statusMessage());
    m_message->setVisible(!hotkey->statusMessage().isEmpty());

    QString routeText = hotkey->routeText().isEmpty() ? QString() : QStringLiteral("Weg der Taste: ") + hotkey->routeText();
    if (active && hotkey->routeKeyMissing()) {
        routeText += QStringLiteral(". Gib dem Tastenkürzel „Push-to-Talk“ von Sprechwerk eine Taste: in den "
                                    "Tastenkürzel-Einstellungen des Desktops");
        routeText += hotkey->canConfigureShortcut() ? QStringLiteral(" oder mit „Tastenkürzel ändern …“.") : QStringLiteral(".");
    }
    m_route->setText(routeText);
    UiStyle::setTone(m_route, active && hotkey->routeKeyMissing() ? Tone::red : Tone::secondary);
    m_route->setVisible(!routeText.isEmpty());
    QStringList hints;
    for (const QString& hint : hotkey->routeHints())
        hints.append(QStringLiteral("• ") + hint);
    m_routeHints->setText(hints.join(QLatin1Char('\n')));
    // Once "Aktivieren" found no route at all, the message above already says what each lacks.
    m_routeHints->setVisible(!hints.isEmpty() && status != HotkeyMonitor::Status::permissionDenied);
    m_configureShortcut->setVisible(hotkey->canConfigureShortcut());

    auto permission = [](QLabel* icon, bool granted) {
        if (granted)
            Blocks::setSymbol(icon, QStringLiteral("checkmark.circle.fill"), Tone::green, kPermissionIconSize);
        else
            Blocks::setSymbol(icon, QStringLiteral("xmark.circle.fill"), Tone::secondary, kPermissionIconSize);
    };
    // A route in use that has no key to deliver gives no access to the key either.
    permission(m_inputMonitoringIcon, hotkey->hasInputMonitoring() && !(active && hotkey->routeKeyMissing()));
    // In a Wayland session the paste key has routes of its own, which the key's access says
    // nothing about: the row is that route's.
    const PlatformRoutes* routes = m_app->backends().routes.get();
    const bool pasteKeyRoutes = routes->has(PlatformRoutes::Capability::pasteKey);
    const PlatformRoutes::Entry pasteKey = routes->entry(PlatformRoutes::Capability::pasteKey);
    permission(m_accessibilityIcon, pasteKeyRoutes ? pasteKey.available : hotkey->hasAccessibility());
    const QString sendingKeysTip = pasteKeyRoutes ? pasteKey.title + QStringLiteral(": ") + PlatformRoutes::routeText(pasteKey).words : QString();
    m_accessibilityIcon->setToolTip(sendingKeysTip);
    m_accessibilityLabel->setToolTip(sendingKeysTip);
    const QString keyTip = hotkey->routeText().isEmpty() ? QString() : QStringLiteral("Weg der Taste: ") + hotkey->routeText();
    m_inputMonitoringIcon->setToolTip(keyTip);
    m_inputMonitoringLabel->setToolTip(keyTip);
    m_permissionHelp->setVisible(status == HotkeyMonitor::Status::permissionDenied);

    m_hint->setText(QStringLiteral("Drück ") + HotkeyChoices::label(choice)
                    + QStringLiteral(" wo auch immer du bist, rede, lass los — Text landet da, wo dein Cursor steht."));
}

void HotkeyBlock::refreshOutputRoutes()
{
    // Few rows, rarely changed: building them afresh is simpler than patching them.
    const QList<QWidget*> old = m_outputRoutes->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* w : old)
        delete w;
    const QList<PlatformRoutes::Entry> entries = m_app->backends().routes->entries();
    const QMetaEnum capabilities = QMetaEnum::fromType<PlatformRoutes::Capability>();
    for (const PlatformRoutes::Entry& e : entries) {
        const QString name = QString::fromLatin1(capabilities.valueToKey(int(e.capability))) + QStringLiteral("Route");
        auto* rowWidget = new QWidget(m_outputRoutes);
        rowWidget->setObjectName(name);
        auto* r = new QHBoxLayout(rowWidget);
        r->setContentsMargins(0, 0, 0, 0);
        r->setSpacing(6);
        auto* icon = new QLabel(rowWidget);
        icon->setObjectName(name + QStringLiteral("Icon"));
        icon->setFixedSize(kPermissionIconSize, kPermissionIconSize);
        const PlatformRoutes::RouteText route = PlatformRoutes::routeText(e);
        if (!e.available)
            Blocks::setSymbol(icon, QStringLiteral("xmark.circle.fill"), Tone::red, kPermissionIconSize);
        else if (route.limited)
            Blocks::setSymbol(icon, QStringLiteral("info.circle.fill"), Tone::yellow, kPermissionIconSize);
        else
            Blocks::setSymbol(icon, QStringLiteral("checkmark.circle.fill"), Tone::green, kPermissionIconSize);
        r->addWidget(icon, 0, Qt::AlignTop);

        auto* texts = new QVBoxLayout;
        texts->setContentsMargins(0, 0, 0, 0);
        texts->setSpacing(2);
        auto* label = UiStyle::caption(e.title + QStringLiteral(": ") + route.words, Tone::secondary, true, rowWidget);
        label->setObjectName(name + QStringLiteral("Label"));
        texts->addWidget(label);
        // What the route means, and the protocol's name for those who look it up.
        QString tip = e.available ? e.detail : QString();
        if (!route.protocol.isEmpty())
            tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + QStringLiteral("Protokoll: ") + route.protocol;
        rowWidget->setToolTip(tip);
        label->setToolTip(tip);
        if (!e.available) {
            // Why no route serves, what enables one, and where the help says more.
            auto* detail = UiStyle::caption(QString(), Tone::red, true, rowWidget);
            detail->setObjectName(name + QStringLiteral("Detail"));
            detail->setTextFormat(Qt::RichText);
            detail->setText(e.detail.toHtmlEscaped() + QStringLiteral(" <a href=\"#%1\">Hilfe: Wayland</a>").arg(HelpLink::waylandRoutes));
            connect(detail, &QLabel::linkActivated, this, [] { HelpLink::open(HelpLink::waylandRoutes); });
            texts->addWidget(detail);
        }
        r->addLayout(texts, 1);
        m_outputRoutes->layout()->addWidget(rowWidget);
    }
    m_outputRoutes->setVisible(!entries.isEmpty());
}

void HotkeyBlock::setCoordinator(PushToTalkCoordinator* ptt)
{
    if (m_pttStatus)
        delete m_pttStatus;
    if (!ptt)
        return;
    auto* view = new PTTStatusView(ptt, this);
    m_column->insertWidget(m_column->indexOf(m_hint), view);
    m_pttStatus = view;
}
