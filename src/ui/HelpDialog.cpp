#include "ui/HelpDialog.h"

#include "audio/RecordingStore.h"
#include "hotkey/BindingLines.h"
#include "support/AppIdentity.h"
#include "support/UserDefaults.h"
#include "ui/Symbols.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace {
constexpr int kDefaultWidth = 560;
constexpr int kDefaultHeight = 600;
} // namespace

HelpDialog::HelpDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("help"));
    setWindowTitle(QStringLiteral("Sprechwerk – Hilfe"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_browser = new QTextBrowser(this);
    m_browser->setObjectName(QStringLiteral("helpBrowser"));
    m_browser->setOpenExternalLinks(true);
    m_shownHtml = pageHtml();
    m_browser->setHtml(m_shownHtml);
    layout->addWidget(m_browser);
    resize(kDefaultWidth, kDefaultHeight);
}

QString HelpDialog::pageHtml()
{
    Symbols::initResources();
    QFile file(QStringLiteral(":/help/hilfe.html"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<p>Die Hilfe konnte nicht geladen werden.</p>");
    QString html = QString::fromUtf8(file.readAll());
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString models = data + QLatin1Char('/') + AppIdentity::bundleIdentifier() + QStringLiteral("/models");
    const QString settings = UserDefaults::settings().fileName();
    html.replace(QStringLiteral("{{MODELS}}"), models.toHtmlEscaped());
    html.replace(QStringLiteral("{{RECORDINGS}}"), RecordingStore::recordingsDirectory().toHtmlEscaped());
    html.replace(QStringLiteral("{{SETTINGS}}"), settings.toHtmlEscaped());
    return BindingLines::fill(html, HotkeyChoices::load(), QCoreApplication::applicationFilePath());
}

QString HelpDialog::html() const
{
    return m_browser->toHtml();
}

QStringList HelpDialog::sections() const
{
    static const QRegularExpression anchor(QStringLiteral("<a name=\"([^\"]+)\""));
    QStringList names;
    auto it = anchor.globalMatch(pageHtml());
    while (it.hasNext())
        names.append(it.next().captured(1));
    return names;
}

void HelpDialog::showSection(const QString& anchor)
{
    m_section = anchor;
    // The binding lines name the key chosen now, which may have changed since the last time.
    const QString page = pageHtml();
    if (page != m_shownHtml) {
        m_shownHtml = page;
        m_browser->setHtml(page);
    }
    show();
    raise();
    activateWindow();
    m_browser->scrollToAnchor(anchor);
    // A dialog shown for the first time lays its page out only in the next turn of the event
    // loop; scrolling again then lands on the section instead of the top.
    QPointer<QTextBrowser> browser(m_browser);
    QMetaObject::invokeMethod(
        this,
        [browser, anchor] {
            if (browser)
                browser->scrollToAnchor(anchor);
        },
        Qt::QueuedConnection);
}
