#pragma once

#include "output/RunningApp.h"
#include "support/Cancellation.h"

#include <QObject>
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

    TextInjector(Pasteboard* pasteboard, KeySender* keys, Workspace* workspace, Clock* clock, QObject* parent = nullptr);

    // nullopt on success.
    QCoro::Task<std::optional<InjectError>> inject(QString text, std::optional<RunningApp> target, CancelToken cancel = {});
    void copyToPasteboard(const QString& text);

private:
    Pasteboard* m_pasteboard;
    KeySender* m_keys;
    Workspace* m_workspace;
    Clock* m_clock;
};
