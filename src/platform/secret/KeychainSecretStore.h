#pragma once

#include "support/SecretStore.h"

#include <QPointer>

class Clock;

// The desktop's keyring through QtKeychain: the Secret Service (org.freedesktop.secrets, which
// GNOME Keyring and KWallet serve) through libsecret, or KWallet's own interface on KDE
// Plasma. QtKeychain's fallback to a plain settings file stays off: without a keyring nothing
// is kept. The items are named after the bundle identifier and the key.
//
// libsecret answers through GLib's main context, which Qt's event loop runs on the main thread;
// with QT_NO_GLIB set it never would, and the time-out ends the wait.
class KeychainSecretStore final : public SecretStore {
public:
    // A locked keyring first asks the user for its password in a dialog of its own; an answer
    // that takes longer than this counts as a keyring that cannot serve, so nothing waiting on
    // it hangs for good. Without a dialog the keyring answers within milliseconds.
    static constexpr qint64 kAnswerTimeoutMs = 2 * 60 * 1000;

    explicit KeychainSecretStore(Clock* clock, qint64 answerTimeoutMs = kAnswerTimeoutMs);

    QCoro::Task<Answer> read(QString key) override;
    QCoro::Task<std::optional<QString>> write(QString key, QString value) override;
    QCoro::Task<std::optional<QString>> remove(QString key) override;

private:
    QPointer<Clock> m_clock;
    qint64 m_answerTimeoutMs;
};
