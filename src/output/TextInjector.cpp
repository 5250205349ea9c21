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
    case Kind::keysUnconfirmed:
        return QStringLiteral("Einfügen unsicher: %1 ohne Antwort (%2). Der Text bleibt in der Zwischenablage.").arg(chord, reason);
    case Kind::clipboardNotSet:
        return QStringLiteral("Einfügen fehlgeschlagen: Die Zwischenablage ließ sich nicht setzen (%1).").arg(reason);
    case Kind::noPasteRoute:
        return QStringLiteral("Sprechwerk kann in dieser Sitzung keine Einfügetasten senden. "
                              "Der Text liegt in der Zwischenablage: mit Strg+V selbst einfügen.");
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
    if (m_keys->manualPasteOnly()) {
        // No route for the paste key in this session: the user pastes by hand, so the text is
        // put on the clipboard for good, as the window and the help promise.
        if (!m_pasteboard->setText(text))
            co_return clipboardFailure(m_pasteboard->problem());
        Log::write(kClipboard, kTag, QStringLiteral("%1 Zeichen in Zwischenablage, keine Einfügetasten").arg(characterCount(text)));
        co_return InjectError{InjectError::Kind::noPasteRoute};
    }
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
    // A paste key after a write that did not take would paste the old clipboard, which may be
    // a password: no key goes out unless the clipboard holds our text.
    if (!m_pasteboard->setSecretText(text))
        co_return clipboardFailure(m_pasteboard->problem());
    clipboard.expectedChangeCount = m_pasteboard->changeCount();
    const bool seen = co_await m_pasteboard->waitUntilSeen();
    if (!self || !clipboard.pasteboard)
        co_return std::nullopt;
    if (!seen) {
        restorePasteboard(clock, 0, clipboard);
        co_return clipboardFailure(QStringLiteral("der Desktop hat die neue Zwischenablage nicht rechtzeitig übernommen"));
    }

    std::optional<RunningApp> activated;
    if (target && !m_workspace->isTerminated(*target)) {
        m_workspace->activate(*target);
        Log::write(kClipboard, kTag, QStringLiteral("Aktiviere Ziel-App: ") + displayName(*target));
        activated = target;
    } else if (m_workspace->tracksWindows() || m_workspace->ownWindowHasFocus()) {
        // A target that is gone (a terminal closed meanwhile) is no target.
        m_workspace->hideOwnApplication();
        Log::write(kClipboard, kTag, QStringLiteral("Kein target, fallback hide"));
    } else {
        // The session names no window, and the focus is not ours: our windows never take it
        // during a dictation, so the window that has it is the one the user dictated into.
        Log::write(kClipboard, kTag, QStringLiteral("Kein target, Fenster mit dem Fokus"));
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
            bool set = selection->setSecretText(text);
            if (set) {
                set = co_await selection->waitUntilSeen();
                if (!self || !primary->pasteboard)
                    co_return std::nullopt;
            }
            if (!set) {
                const QString problem = selection->problem().isEmpty()
                                            ? QStringLiteral("der Desktop hat die neue Auswahl nicht rechtzeitig übernommen")
                                            : selection->problem();
                restorePasteboard(clock, 0, clipboard);
                restorePasteboard(clock, 0, *primary);
                co_return clipboardFailure(problem);
            }
            primary->expectedChangeCount = selection->changeCount();
        }
    }

    const std::optional<KeySender::Failure> failure = co_await m_keys->sendPaste(chord);
    if (!self)
        co_return std::nullopt;
    if (failure && failure->mayStillArrive) {
        // The keys may still reach the target later: whatever the clipboard holds then is
        // pasted, so it keeps our text rather than the user's old one.
        Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("%1 ohne Antwort: %2 — Zwischenablage bleibt").arg(chordLabel, failure->reason));
        co_return InjectError{InjectError::Kind::keysUnconfirmed, chordLabel, failure->reason};
    }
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

TextInjector::InjectError TextInjector::clipboardFailure(const QString& problem)
{
    Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("Zwischenablage nicht gesetzt: %1 — keine Einfügetasten").arg(problem));
    return InjectError{InjectError::Kind::clipboardNotSet, {}, problem};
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
    const bool restored = pending.snapshot.isEmpty() ? pasteboard->clear() : pasteboard->setContents(pending.snapshot);
    if (!restored) {
        Log::write(QStringLiteral("🔴"), kTag, pending.name + QStringLiteral(" nicht wiederhergestellt: ") + pasteboard->problem());
        co_return;
    }
    Log::write(kClipboard, kTag, pending.name + QStringLiteral(" wiederhergestellt"));
}

bool TextInjector::copyToPasteboard(const QString& text)
{
    if (!m_pasteboard->setText(text)) {
        Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("Kopieren fehlgeschlagen: ") + m_pasteboard->problem());
        return false;
    }
    Log::write(kClipboard, kTag, QStringLiteral("%1 Zeichen in Zwischenablage").arg(characterCount(text)));
    return true;
}
