#pragma once

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

// Credentials that a desktop service hands to Sprechwerk (the remote-control portal's restore
// token) are kept in the desktop's keyring, never in the settings file, where any program of
// the user and every backup could read them. Where no keyring serves, a credential is not kept
// at all.
//
// Every call answers asynchronously: a keyring may first ask the user to unlock it, in a
// dialog of its own. Keys and values are taken by value, since the calls are coroutines that
// outlive the caller's arguments. A backend never writes a value into the log.
class SecretStore {
public:
    struct Answer {
        enum class Kind { found, missing, unavailable };
        Kind kind = Kind::missing;
        // With found: the secret.
        QString value;
        // With unavailable: why the keyring cannot serve, in German.
        QString problem;
    };

    virtual ~SecretStore() = default;

    virtual QCoro::Task<Answer> read(QString key) = 0;
    // Stores value under key, replacing what was there. Yields why it could not (German).
    virtual QCoro::Task<std::optional<QString>> write(QString key, QString value) = 0;
    // Removes the secret under key; one that is not there counts as removed. Yields why it
    // could not (German).
    virtual QCoro::Task<std::optional<QString>> remove(QString key) = 0;
};
