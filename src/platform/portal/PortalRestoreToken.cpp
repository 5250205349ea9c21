#include "platform/portal/PortalRestoreToken.h"

#include "support/Log.h"
#include "support/SecretStore.h"
#include "support/UserDefaults.h"

namespace {
const QString kTag = QStringLiteral("Injector");
const QString kEmoji = QStringLiteral("🔐");
} // namespace

PortalRestoreToken::PortalRestoreToken(std::shared_ptr<SecretStore> secrets) : m_state(std::make_shared<State>())
{
    m_state->secrets = std::move(secrets);
}

void PortalRestoreToken::giveUp(State& state, const QString& problem)
{
    // One line per start: from here on nothing is asked of the keyring.
    if (!state.usable)
        return;
    state.usable = false;
    Log::write(kEmoji, kTag,
               QStringLiteral("Fernsteuerungs-Portal: die Zustimmung wird nicht gespeichert, der Desktop fragt bei jedem Start "
                              "erneut. ")
                   + problem);
}

void PortalRestoreToken::dropPlaintext()
{
    if (UserDefaults::settings().contains(key()))
        UserDefaults::write(key(), QVariant());
}

QCoro::Task<QString> PortalRestoreToken::load()
{
    const std::shared_ptr<State> state = m_state;
    if (!state->secrets) {
        dropPlaintext();
        co_return QString();
    }
    const QString leftover = UserDefaults::settings().value(key()).toString();
    if (!leftover.isEmpty()) {
        // Into the keyring first, then out of the settings file: a start cut short in between
        // leaves it where the next start finds it again.
        const std::optional<QString> problem = co_await state->secrets->write(key(), leftover);
        if (problem)
            giveUp(*state, *problem);
        else
            Log::write(kEmoji, kTag, QStringLiteral("Fernsteuerungs-Portal: Token aus der Einstellungsdatei in den Schlüsselbund verschoben"));
        dropPlaintext();
        // Without a keyring it still serves this one start: it is spent with it.
        co_return leftover;
    }
    dropPlaintext();
    const SecretStore::Answer answer = co_await state->secrets->read(key());
    if (answer.kind == SecretStore::Answer::Kind::unavailable) {
        giveUp(*state, answer.problem);
        co_return QString();
    }
    co_return answer.kind == SecretStore::Answer::Kind::found ? answer.value : QString();
}

QCoro::Task<> PortalRestoreToken::keep(QString token)
{
    const std::shared_ptr<State> state = m_state;
    if (!state->secrets || !state->usable)
        co_return;
    std::optional<QString> problem;
    if (token.isEmpty())
        problem = co_await state->secrets->remove(key());
    else
        problem = co_await state->secrets->write(key(), token);
    if (problem)
        giveUp(*state, *problem);
}
