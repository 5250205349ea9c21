#pragma once

#include "output/PasteChord.h"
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

// Puts a finished text at the cursor of another application: clipboard, activate, the paste
// chord that the receiving window understands (Ctrl+V, or a terminal's Ctrl+Shift+V or
// Shift+Insert with PRIMARY), and the old selections back 600 ms later unless they changed
// meanwhile.
class TextInjector : public QObject {
    Q_OBJECT
public:
    struct InjectError {
        // keysUnconfirmed: the keys were handed on but not confirmed (they may still arrive);
        // clipboardNotSet: the clipboard did not take the text, so no key went out;
        // noPasteRoute: the session has no way to send the paste key, the text is on the clipboard.
        enum class Kind { accessibilityDenied, cancelled, keysNotSent, keysUnconfirmed, clipboardNotSet, noPasteRoute };
        InjectError(Kind kind = Kind::accessibilityDenied, QString chord = {}, QString reason = {})
            : kind(kind), chord(std::move(chord)), reason(std::move(reason))
        {
        }
        Kind kind;
        // keysNotSent, keysUnconfirmed: the chord ("Strg+V") and why it did not go out;
        // clipboardNotSet: why the clipboard was not set.
        QString chord;
        QString reason;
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
    // False (and logged) when the clipboard did not take the text.
    bool copyToPasteboard(const QString& text);

    // User-perceived characters (grapheme clusters), as the log lines count them.
    static int characterCount(const QString& text);

private:
    // What one injection wrote to one selection, to be put back later.
    struct PendingRestore {
        QPointer<Pasteboard> pasteboard;
        qint64 expectedChangeCount = 0;
        PasteboardSnapshot snapshot;
        QString name; // as the log lines call the selection
    };
    // Logs that the clipboard was not set and makes the error for it.
    static InjectError clipboardFailure(const QString& problem);
    static QCoro::Task<> restorePasteboard(Clock* clock, qint64 delayMs, PendingRestore pending);
    // The window that will receive the keystroke: the target, or when there is none, the
    // foreign window that has the focus now.
    std::optional<RunningApp> receivingWindow(const std::optional<RunningApp>& activatedTarget);

    Pasteboard* m_pasteboard;
    KeySender* m_keys;
    Workspace* m_workspace;
    Clock* m_clock;
};
