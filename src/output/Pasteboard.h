#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

// One system selection (the clipboard, or X11's PRIMARY), seen as one item: a map of format
// name to bytes. The bytes are passed through untouched: what is read is what gets written.
class Pasteboard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Pasteboard() override = default;

    // Incremented on every change, ours or another client's. Our own writes count at once.
    virtual qint64 changeCount() const = 0;
    // Every data format the selection offers and its bytes, copied into memory: MIME types,
    // the platform's own text formats (X11: UTF8_STRING, STRING) and hints for clipboard
    // managers (x-kde-passwordManagerHint), but not the selection protocol's own targets
    // (TARGETS, TIMESTAMP, …). The owner is another program that answers when it can, so this
    // suspends; a format that does not arrive in time (or is too large to hold) is left out.
    virtual QCoro::Task<QMap<QString, QByteArray>> contents() = 0;
    // The writes below say whether the selection now holds what was written. False when it
    // could not be set (no focus, the compositor or X server gone, …); problem() says why.
    // Replaces the selection with exactly these formats; an empty map empties it.
    virtual bool setContents(const QMap<QString, QByteArray>& formats) = 0;
    // Plain text, as a user's copy.
    virtual bool setText(const QString& text) = 0;
    // Plain text that clipboard managers should keep out of their history (a dictation that
    // only passes through the clipboard on its way into another application).
    virtual bool setSecretText(const QString& text) = 0;
    virtual bool clear() = 0;
    // After a successful write: completes once the other programs of the session see the new
    // content. Immediate where our write reaches them directly; where a bridge carries it over
    // (GNOME's between Xwayland and Wayland), the bridge has to fetch it first. False when that
    // did not happen in time: a paste now would paste the old content.
    virtual QCoro::Task<bool> waitUntilSeen() { co_return true; }
    // Why the last write failed, in German for the user.
    QString problem() const { return m_problem; }

    // The format that KDE's clipboard manager (and others that follow it) reads to keep an entry
    // out of its history.
    static QString secretHintFormat() { return QStringLiteral("x-kde-passwordManagerHint"); }
    // Names that the X selection protocol answers itself rather than data of the owner: the
    // list of targets, its time stamp, requests for several targets or to a clipboard manager,
    // and TEXT (an alias that each owner answers from its own text). Seen through Xwayland's
    // bridge these reach Wayland clients as types too. A snapshot leaves them out, so that a
    // restore offers no bogus data under their names.
    static bool isProtocolTarget(const QString& name)
    {
        static const QStringList names = {
            QStringLiteral("TARGETS"), QStringLiteral("TIMESTAMP"), QStringLiteral("MULTIPLE"), QStringLiteral("SAVE_TARGETS"),
            QStringLiteral("DELETE"), QStringLiteral("INSERT_SELECTION"), QStringLiteral("INSERT_PROPERTY"), QStringLiteral("TEXT"),
        };
        return names.contains(name);
    }

    // The PRIMARY selection (what xterm and urxvt paste with Shift+Insert) as a pasteboard of
    // its own, owned by this one; null where the session has none.
    virtual Pasteboard* primarySelection() { return nullptr; }

protected:
    // Records the outcome of a write: an empty problem for success.
    bool setOutcome(QString problem)
    {
        m_problem = std::move(problem);
        return m_problem.isEmpty();
    }

private:
    QString m_problem;
};
