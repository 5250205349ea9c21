#include "output/TextInjector.h"

#include "output/KeySender.h"
#include "output/Pasteboard.h"
#include "output/Workspace.h"
#include "support/Clock.h"
#include "support/Log.h"

#include <unicode/ubrk.h>

namespace {
const QString kTag = QStringLiteral("Injector");
const QString kClipboard = QStringLiteral("📋");

QString displayName(const RunningApp& app)
{
    if (!app.localizedName.isEmpty())
        return app.localizedName;
    if (!app.bundleIdentifier.isEmpty())
        return app.bundleIdentifier;
    return QStringLiteral("?");
}
} // namespace

QString TextInjector::InjectError::description() const
{
    if (kind == Kind::cancelled)
        return QStringLiteral("Einfügen abgebrochen.");
    return QStringLiteral("Tasten senden nicht erlaubt. Sprechwerk braucht die Berechtigung, Tastendrücke zu senden "
                          "(siehe Hilfe → Berechtigungen); danach App neu starten.");
}

TextInjector::TextInjector(Pasteboard* pasteboard, KeySender* keys, Workspace* workspace, Clock* clock, QObject* parent)
    : QObject(parent), m_pasteboard(pasteboard), m_keys(keys), m_workspace(workspace), m_clock(clock)
{
}

int TextInjector::characterCount(const QString& text)
{
    if (text.isEmpty())
        return 0;
    // ICU rather than QTextBoundaryFinder: Qt 6.4 splits emoji ZWJ sequences (a family) into
    // several characters, which the user sees as one.
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.utf16()),
                                   int32_t(text.size()), &status);
    if (U_FAILURE(status))
        return int(text.size());
    int count = 0;
    for (int32_t pos = ubrk_next(it); pos != UBRK_DONE; pos = ubrk_next(it))
        ++count;
    ubrk_close(it);
    return count;
}

QCoro::Task<std::optional<TextInjector::InjectError>> TextInjector::inject(QString text, std::optional<RunningApp> target,
                                                                           CancelToken cancel)
{
    if (!m_keys->isTrusted()) {
        // Without the right to send keys nothing is touched: the clipboard stays the user's.
        m_keys->requestTrust();
        co_return InjectError{InjectError::Kind::accessibilityDenied};
    }

    const PasteboardSnapshot snapshot = m_pasteboard->contents();
    m_pasteboard->setSecretText(text);
    const qint64 expectedChangeCount = m_pasteboard->changeCount();

    if (target && !m_workspace->isTerminated(*target)) {
        m_workspace->activate(*target);
        Log::write(kClipboard, kTag, QStringLiteral("Aktiviere Ziel-App: ") + displayName(*target));
    } else {
        m_workspace->hideOwnApplication();
        Log::write(kClipboard, kTag, QStringLiteral("Kein target, fallback hide"));
    }

    QPointer<TextInjector> self(this);
    Clock* clock = m_clock;
    const bool elapsed = co_await clock->sleep(kPasteDelayMs, cancel);
    if (!elapsed) {
        // No keystroke and no restore: the text stays on the clipboard for the user.
        co_return InjectError{InjectError::Kind::cancelled};
    }
    if (!self)
        co_return std::nullopt;

    co_await m_keys->sendPaste();
    if (!self)
        co_return std::nullopt;
    Log::write(kClipboard, kTag, QStringLiteral("Strg+V gefeuert (%1 Zeichen)").arg(characterCount(text)));
    restorePasteboard(QPointer<Pasteboard>(m_pasteboard), m_clock, expectedChangeCount, snapshot);
    co_return std::nullopt;
}

QCoro::Task<> TextInjector::restorePasteboard(QPointer<Pasteboard> pasteboard, Clock* clock, qint64 expectedChangeCount,
                                              PasteboardSnapshot snapshot)
{
    co_await clock->sleep(kRestoreDelayMs);
    if (!pasteboard)
        co_return;
    // Each restore compares against the count its own write produced, so anything copied in
    // between (by the user, another application or a later injection) is left alone.
    if (pasteboard->changeCount() != expectedChangeCount) {
        Log::write(kClipboard, kTag, QStringLiteral("Pasteboard zwischenzeitlich geändert — Restore übersprungen"));
        co_return;
    }
    if (snapshot.isEmpty())
        pasteboard->clear();
    else
        pasteboard->setContents(snapshot);
    Log::write(kClipboard, kTag, QStringLiteral("Pasteboard wiederhergestellt"));
}

void TextInjector::copyToPasteboard(const QString& text)
{
    m_pasteboard->setText(text);
    Log::write(kClipboard, kTag, QStringLiteral("%1 Zeichen in Zwischenablage").arg(characterCount(text)));
}
