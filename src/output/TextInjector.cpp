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
// How the log lines name the two selections.
const QString kClipboardName = QStringLiteral("Pasteboard");
const QString kPrimaryName = QStringLiteral("PRIMARY-Auswahl");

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
    switch (kind) {
    case Kind::cancelled: return QStringLiteral("Einfügen abgebrochen.");
    case Kind::keysNotSent:
        return QStringLiteral("Einfügen fehlgeschlagen: %1 nicht gesendet (%2).").arg(chord, reason);
    case Kind::accessibilityDenied: break;
    }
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

    QPointer<TextInjector> self(this);
    Clock* clock = m_clock;
    // (Awaited into a named value: GCC 12 mishandles co_await inside a braced initializer.)
    PasteboardSnapshot clipboardSnapshot = co_await m_pasteboard->contents();
    PendingRestore clipboard{m_pasteboard, 0, std::move(clipboardSnapshot), kClipboardName};
    if (!self || !clipboard.pasteboard)
        co_return std::nullopt;
    m_pasteboard->setSecretText(text);
    clipboard.expectedChangeCount = m_pasteboard->changeCount();

    std::optional<RunningApp> activated;
    if (target && !m_workspace->isTerminated(*target)) {
        m_workspace->activate(*target);
        Log::write(kClipboard, kTag, QStringLiteral("Aktiviere Ziel-App: ") + displayName(*target));
        activated = target;
    } else {
        // A target that is gone (a terminal closed meanwhile) is no target.
        m_workspace->hideOwnApplication();
        Log::write(kClipboard, kTag, QStringLiteral("Kein target, fallback hide"));
    }

    const bool elapsed = co_await clock->sleep(kPasteDelayMs, cancel);
    if (!elapsed) {
        // No keystroke and no restore: the text stays on the clipboard for the user.
        co_return InjectError{InjectError::Kind::cancelled};
    }
    if (!self)
        co_return std::nullopt;

    const std::optional<RunningApp> receiver = receivingWindow(activated);
    const PasteChord chord = PasteChords::chordForWindowClass(receiver ? receiver->bundleIdentifier : QString());
    const QString chordLabel = PasteChords::label(chord);

    std::optional<PendingRestore> primary;
    if (PasteChords::usesPrimarySelection(chord)) {
        if (Pasteboard* selection = m_pasteboard->primarySelection()) {
            PasteboardSnapshot primarySnapshot = co_await selection->contents();
            primary = PendingRestore{selection, 0, std::move(primarySnapshot), kPrimaryName};
            if (!self || !primary->pasteboard)
                co_return std::nullopt;
            selection->setSecretText(text);
            primary->expectedChangeCount = selection->changeCount();
        }
    }

    const std::optional<KeySender::Failure> failure = co_await m_keys->sendPaste(chord);
    if (!self)
        co_return std::nullopt;
    if (failure) {
        // Nothing reached the target, so nothing will read our text: the user's selections come
        // back at once, and the transcript stays where the user can copy it.
        Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("%1 nicht gesendet: %2").arg(chordLabel, failure->reason));
        restorePasteboard(clock, 0, clipboard);
        if (primary)
            restorePasteboard(clock, 0, *primary);
        co_return InjectError{InjectError::Kind::keysNotSent, chordLabel, failure->reason};
    }
    Log::write(kClipboard, kTag, QStringLiteral("%1 gefeuert (%2 Zeichen)").arg(chordLabel).arg(characterCount(text)));
    restorePasteboard(clock, kRestoreDelayMs, clipboard);
    if (primary)
        restorePasteboard(clock, kRestoreDelayMs, *primary);
    co_return std::nullopt;
}

std::optional<RunningApp> TextInjector::receivingWindow(const std::optional<RunningApp>& activatedTarget)
{
    if (activatedTarget)
        return activatedTarget;
    // Without a target the focus went back to whatever had it before us; that window gets
    // the keystroke, so its class decides the chord.
    std::optional<RunningApp> front = m_workspace->frontmostApplication();
    if (front && front->bundleIdentifier == m_workspace->ownBundleIdentifier())
        return std::nullopt;
    return front;
}

QCoro::Task<> TextInjector::restorePasteboard(Clock* clock, qint64 delayMs, PendingRestore pending)
{
    if (delayMs > 0)
        co_await clock->sleep(delayMs);
    Pasteboard* pasteboard = pending.pasteboard;
    if (!pasteboard)
        co_return;
    // Each restore compares against the count its own write produced, so anything copied in
    // between (by the user, another application or a later injection) is left alone.
    if (pasteboard->changeCount() != pending.expectedChangeCount) {
        Log::write(kClipboard, kTag, pending.name + QStringLiteral(" zwischenzeitlich geändert — Restore übersprungen"));
        co_return;
    }
    if (pending.snapshot.isEmpty())
        pasteboard->clear();
    else
        pasteboard->setContents(pending.snapshot);
    Log::write(kClipboard, kTag, pending.name + QStringLiteral(" wiederhergestellt"));
}

void TextInjector::copyToPasteboard(const QString& text)
{
    m_pasteboard->setText(text);
    Log::write(kClipboard, kTag, QStringLiteral("%1 Zeichen in Zwischenablage").arg(characterCount(text)));
}
