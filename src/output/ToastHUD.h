#pragma once

#include "app/PttPhase.h"
#include "output/ToastPresenter.h"
#include "support/Cancellation.h"

#include <QFont>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class Clock;
class PushToTalkCoordinator;
class QTimer;

struct ToastContent {
    enum class Kind { recording, transcribing, success, error, playing };
    Kind kind = Kind::transcribing;
    QString text;
    bool operator==(const ToastContent&) const = default;
};

// The toast itself: a small panel that never takes the focus and lets every click through to
// the window beneath it.
class ToastView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 220;
    static constexpr int kHeight = 56;
    // A status toast holds two lines; a notice with a reason (a model that failed at launch)
    // grows to this many, so that the reason is read in full rather than cut.
    static constexpr int kLines = 2;
    static constexpr int kNoticeLines = 6;

    ToastView();
    ~ToastView() override;

    // Lays the text out in at most maxLines lines; the toast grows in height beyond two.
    void setContent(const ToastContent& content, int maxLines = kLines);
    ToastContent content() const { return m_content; }
    // The lines as drawn: at most two, the second cut with an ellipsis when the text is longer.
    QStringList displayLines() const;

    static QFont textFont();
    // The width left for the text beside the icon, inside the margins.
    static int textWidth();
    // Breaks only at word boundaries (a word wider than a line is the one exception), never at
    // a non-breaking space; the last line is cut after a whole word, with an ellipsis.
    static QStringList elidedLines(const QString& text, const QFont& font, int width, int maxLines);
    // The height for a number of lines: the fixed 56 up to two lines.
    static int heightFor(int lines);
    static QString iconPath(ToastContent::Kind kind);

    // For a presenter that paints the view into a surface of its own instead of showing it as
    // a window: the view counts as on screen (its spinner turns) while this is set.
    void setPresentedElsewhere(bool presented);

Q_SIGNALS:
    // The look changed (content, size, a step of the spinner): a presenter that paints the
    // view elsewhere paints it again.
    void lookChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateSpinner();

    ToastContent m_content;
    int m_maxLines = kLines;
    QTimer* m_spinner;
    int m_spinnerAngle = 0;
    bool m_presentedElsewhere = false;
};

// The floating status toast that mirrors the coordinator. It never takes the focus.
class ToastHUDController : public QObject {
    Q_OBJECT
public:
    // How long the success toast stays: long enough to notice, short enough to be gone before
    // the user looks at the pasted text.
    static constexpr qint64 kSuccessHideMs = 1100;
    // An error stays as long as the coordinator's error phase lasts.
    static constexpr qint64 kErrorHideMs = 2800;
    // The toast's distance above the bottom of the screen's free area (panels excluded).
    static constexpr int kBottomOffset = 80;

    ToastHUDController(PushToTalkCoordinator* coordinator, Clock* clock, QObject* parent = nullptr);
    ~ToastHUDController() override;

    // Where the toast appears; a window of its own unless a platform hands a presenter over.
    void setPresenter(std::unique_ptr<ToastPresenter> presenter);

    void flash(ToastContent::Kind kind, const QString& text, double seconds);
    // Like flash, for a longer message that must be read in full: the toast grows to up to
    // ToastView::kNoticeLines lines.
    void notice(ToastContent::Kind kind, const QString& text, qint64 ms);
    // Progress of long work that has no phase of its own (the model download): shown until the
    // next phase change or until hideProgress.
    void showProgress(const QString& text);
    void hideProgress();

    // The coordinator's shown phase and the speech player's isSpeaking, as delivered to the toast.
    void handlePhase(const PttPhase& phase);
    void handleSpeaking(bool speaking);

    // What is on screen now; nullopt when the toast is hidden.
    std::optional<ToastContent> visibleContent() const { return m_visible; }
    // Created with the first toast; nullptr before.
    ToastView* panel() const { return m_panel; }
    bool hasPendingHide() const { return bool(m_hideTask); }

Q_SIGNALS:
    void visibleContentChanged();

private:
    void show(ToastContent::Kind kind, const QString& text, int maxLines = ToastView::kLines);
    void hide();
    void cancelHide();
    void scheduleHide(qint64 ms);
    static QCoro::Task<> hideAfter(QPointer<ToastHUDController> self, Clock* clock, qint64 ms, CancelToken token);

    QPointer<PushToTalkCoordinator> m_coordinator;
    Clock* m_clock;
    ToastView* m_panel = nullptr;
    std::unique_ptr<ToastPresenter> m_presenter;
    CancelToken m_hideTask;
    PttPhase m_lastPhase;
    std::optional<ToastContent> m_visible;
};
