#pragma once

#include "output/RunningApp.h"
#include "support/Cancellation.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

class Clock;
class KeySender;
class Pasteboard;
class Workspace;

// Puts a finished text at the cursor of another application: clipboard, activate, Ctrl+V,
// and the old clipboard back 600 ms later unless it changed meanwhile.
class TextInjector : public QObject {
    Q_OBJECT
public:
    struct InjectError {
        enum class Kind { accessibilityDenied, cancelled };
        Kind kind = Kind::accessibilityDenied;
        QString description() const;
        bool operator==(const InjectError&) const = default;
    };

    // What the clipboard held before an injection: every real MIME format and its bytes.
    using PasteboardSnapshot = QMap<QString, QByteArray>;

    // The target needs a moment to come to the front and take the keyboard focus before the
    // keystroke arrives; 120 ms covers window managers under load without feeling slow.
    static constexpr qint64 kPasteDelayMs = 120;
    // The target reads the clipboard when it handles Ctrl+V, which can take a while for a busy
    // application; the user's clipboard comes back after that.
    static constexpr qint64 kRestoreDelayMs = 600;

    TextInjector(Pasteboard* pasteboard, KeySender* keys, Workspace* workspace, Clock* clock, QObject* parent = nullptr);

    // nullopt on success. Completes once the keystroke is posted and the restore is scheduled.
    QCoro::Task<std::optional<InjectError>> inject(QString text, std::optional<RunningApp> target, CancelToken cancel = {});
    void copyToPasteboard(const QString& text);

    // User-perceived characters (grapheme clusters), as the log lines count them.
    static int characterCount(const QString& text);

private:
    static QCoro::Task<> restorePasteboard(QPointer<Pasteboard> pasteboard, Clock* clock, qint64 expectedChangeCount,
                                           PasteboardSnapshot snapshot);

    Pasteboard* m_pasteboard;
    KeySender* m_keys;
    Workspace* m_workspace;
    Clock* m_clock;
};
