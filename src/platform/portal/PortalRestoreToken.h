#pragma once

#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

class SecretStore;

// The restore token of the remote-control portal between two starts. It lets the next start
// skip the desktop's consent dialog, so it is a credential: it lives in the keyring, never in
// the settings file and never in the log. Where no keyring serves (none on the bus, or one the
// user did not unlock) it is not kept at all; the dialog then comes at each start, and the log
// says why, once.
//
// Copies share their state, so a coroutine can hold one past the life of its owner.
class PortalRestoreToken {
public:
    explicit PortalRestoreToken(std::shared_ptr<SecretStore> secrets);

    // The key in the keyring; earlier builds kept the token in the settings under the same key.
    static QString key() { return QStringLiteral("remoteDesktopRestoreToken"); }

    // The token of the last session; empty when there is none or no keyring. A token that an
    // earlier build left in the settings file is moved into the keyring (without a keyring it
    // is only used for this start) and the settings key deleted.
    QCoro::Task<QString> load();
    // Keeps the token the desktop handed out for the next start; an empty one forgets the
    // stored token (the desktop revoked it or gave none). Nothing is kept without a keyring.
    QCoro::Task<> keep(QString token);
    // For a portal without restore tokens: only a token an earlier build left in the settings
    // file goes; the keyring is not asked, so no unlock dialog comes up for nothing.
    static void dropPlaintext();

private:
    struct State {
        std::shared_ptr<SecretStore> secrets;
        bool usable = true;
    };
    static void giveUp(State& state, const QString& problem);

    std::shared_ptr<State> m_state;
};
