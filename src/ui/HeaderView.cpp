#include "ui/HeaderView.h"

#include "app/SprechwerkApp.h"
#include "support/SettingsStatus.h"
#include "transcription/ModelStore.h"
#include "transcription/Transcriber.h"
#include "ui/Blocks.h"
#include "ui/Spinner.h"
#include "ui/Symbols.h"
#include "ui/UiStyle.h"

#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

using UiStyle::Tone;

namespace {

constexpr int kLogoSize = 28;
constexpr int kSpacing = 8;
constexpr int kStateSpacing = 6;
constexpr int kStateIconSize = 14;
constexpr int kDownloadBarMaxHeight = 14;

} // namespace

HeaderView::HeaderView(SprechwerkApp* app, QWidget* parent) : QWidget(parent), m_app(app)
{
    setObjectName(QStringLiteral("header"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    auto* titleRow = Blocks::row(kSpacing);
    auto* logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("logo"));
    logo->setPixmap(Symbols::pixmap(QStringLiteral("LogoIcon"), kLogoSize));
    logo->setFixedSize(kLogoSize, kLogoSize);
    auto* title = new QLabel(QStringLiteral("Sprechwerk"), this);
    title->setObjectName(QStringLiteral("title"));
    UiStyle::makeTitle(title);
    titleRow->addWidget(logo, 0, Qt::AlignVCenter);
    titleRow->addWidget(title, 0, Qt::AlignVCenter);
    titleRow->addStretch(1);
    column->addLayout(titleRow);

    // Settings that could not be saved, right at the top: what the user changes may not last.
    m_settingsError = UiStyle::caption(QString(), Tone::red, true, this);
    m_settingsError->setObjectName(QStringLiteral("settingsError"));
    column->addWidget(m_settingsError);
    connect(SettingsStatus::instance(), &SettingsStatus::messageChanged, this, &HeaderView::showSettingsMessage);
    showSettingsMessage(SettingsStatus::instance()->message());

    // The model's state: an indicator and one line that wraps for a long reason.
    auto* stateRow = Blocks::row(kStateSpacing);
    m_spinner = new Spinner(this);
    m_spinner->setObjectName(QStringLiteral("modelSpinner"));
    m_modelIcon = new QLabel(this);
    m_modelIcon->setObjectName(QStringLiteral("modelIcon"));
    m_modelIcon->setFixedSize(kStateIconSize, kStateIconSize);
    m_modelState = UiStyle::caption(QString(), Tone::secondary, true, this);
    m_modelState->setObjectName(QStringLiteral("modelState"));
    stateRow->addWidget(m_spinner, 0, Qt::AlignTop);
    stateRow->addWidget(m_modelIcon, 0, Qt::AlignTop);
    stateRow->addWidget(m_modelState, 1);
    column->addLayout(stateRow);

    m_downloadBar = new QProgressBar(this);
    m_downloadBar->setObjectName(QStringLiteral("modelDownload"));
    m_downloadBar->setTextVisible(true);
    m_downloadBar->setMaximumHeight(kDownloadBarMaxHeight);
    UiStyle::makeCaption(m_downloadBar);
    m_downloadBar->hide();
    column->addWidget(m_downloadBar);

    auto* actions = Blocks::row(kStateSpacing);
    m_retry = Blocks::button(QStringLiteral("Erneut versuchen"), QStringLiteral("arrow.clockwise"), this,
                             QStringLiteral("modelRetry"));
    UiStyle::makeCaption(m_retry);
    connect(m_retry, &QPushButton::clicked, this, [this] { m_app->transcriber()->loadModel(); });
    m_choose = Blocks::button(QStringLiteral("Modelldatei wählen …"), QStringLiteral("folder"), this,
                              QStringLiteral("modelChoose"));
    UiStyle::makeCaption(m_choose);
    connect(m_choose, &QPushButton::clicked, this, &HeaderView::chooseModelFile);
    actions->addWidget(m_retry);
    actions->addWidget(m_choose);
    actions->addStretch(1);
    column->addLayout(actions);

    m_chooseError = UiStyle::caption(QString(), Tone::red, true, this);
    m_chooseError->setObjectName(QStringLiteral("modelChooseError"));
    m_chooseError->hide();
    column->addWidget(m_chooseError);

    if (ModelStatus* status = m_app->modelStatus())
        connect(status, &ModelStatus::stateChanged, this, &HeaderView::refresh);
    connect(m_app, &SprechwerkApp::modelDownloadProgress, this, &HeaderView::setDownloadProgress);
    refresh();
}

void HeaderView::refresh()
{
    const ModelState state = m_app->modelStatus() ? m_app->modelStatus()->state() : ModelState{};
    m_modelState->setText(state.text());
    Tone tone = Tone::secondary;
    if (state.kind == ModelState::Kind::loaded)
        tone = Tone::green;
    else if (state.kind == ModelState::Kind::failed)
        tone = Tone::red;
    else if (state.kind == ModelState::Kind::missing)
        tone = Tone::orange;
    UiStyle::setTone(m_modelState, tone);
    m_modelState->setProperty("modelState", int(state.kind));
    // A refused file's reason stays until a model loads or the next file is picked.
    if (state.kind == ModelState::Kind::loaded)
        setChooseError({});

    m_spinner->setVisible(state.isBusy());
    m_modelIcon->setVisible(!state.isBusy());
    if (state.kind == ModelState::Kind::loaded)
        Blocks::setSymbol(m_modelIcon, QStringLiteral("checkmark.circle.fill"), Tone::green, kStateIconSize);
    else
        Blocks::setSymbol(m_modelIcon, QStringLiteral("xmark.circle.fill"), tone, kStateIconSize);

    m_downloadBar->setVisible(state.kind == ModelState::Kind::downloading);
    m_retry->setVisible(state.canRetry());
    // A file of one's own needs the model store; the fake engine has none.
    m_choose->setVisible(m_app->backends().models != nullptr);
    m_choose->setEnabled(state.kind != ModelState::Kind::checking && state.kind != ModelState::Kind::downloading);
}

void HeaderView::setDownloadProgress(bool downloading, qint64 bytesReceived, qint64 bytesTotal)
{
    Q_UNUSED(downloading);
    if (bytesTotal > 0) {
        // Per mille keeps the bar moving on a file of nearly a gigabyte without overflowing int.
        m_downloadBar->setRange(0, 1000);
        m_downloadBar->setValue(int(qBound(qint64(0), bytesReceived * 1000 / bytesTotal, qint64(1000))));
        m_downloadBar->setFormat(QStringLiteral("%1\u00a0% (%2 von %3\u00a0MB)")
                                     .arg(bytesReceived * 100 / bytesTotal)
                                     .arg(bytesReceived / 1'000'000)
                                     .arg(bytesTotal / 1'000'000));
    } else {
        m_downloadBar->setRange(0, 0);
        m_downloadBar->setFormat(QString());
    }
}

void HeaderView::chooseModelFile()
{
    // The dialog opens where the current model file lies, else in the home folder.
    const Result<ModelStore::Source> source = ModelStore::resolve(m_app->transcriber()->modelName());
    const QString current = source.ok() && !source.value().localFile.isEmpty()
                                ? QFileInfo(source.value().localFile).absolutePath()
                                : QDir::homePath();
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Modelldatei wählen"), current,
                                                      QStringLiteral("Whisper-Modelle (*.bin);;Alle Dateien (*)"));
    if (!path.isEmpty())
        useModelFile(path);
}

QCoro::Task<> HeaderView::useModelFile(QString path)
{
    QPointer<HeaderView> self(this);
    ModelStore* store = m_app->backends().models.get();
    if (!store)
        co_return;
    setChooseError({});
    const Result<QString> chosen = co_await store->chooseModelFile(path);
    if (!self)
        co_return;
    if (!chosen.ok()) {
        setChooseError(chosen.error().localizedDescription);
        co_return;
    }
    // The transcriber outlives the window; what the load brings shows through the model state.
    co_await m_app->transcriber()->reloadModel();
}

void HeaderView::showSettingsMessage(const QString& message)
{
    m_settingsError->setText(message.isEmpty() ? QString() : QStringLiteral("⚠️ ") + message);
    m_settingsError->setVisible(!message.isEmpty());
}

QString HeaderView::chooseError() const
{
    return m_chooseError->isHidden() ? QString() : m_chooseError->text();
}

void HeaderView::setChooseError(const QString& message)
{
    m_chooseError->setText(message.isEmpty() ? QString() : QStringLiteral("⚠️ ") + message);
    m_chooseError->setVisible(!message.isEmpty());
}
