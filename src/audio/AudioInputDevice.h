#pragma once

#include <QHashFunctions>
#include <QString>

// One microphone as the device list shows it. Compared and hashed over all three fields.
struct AudioInputDevice {
    QString id;   // the sound server's source name; this is what gets persisted
    QString name; // its description, for display
    bool isDefault = false; // the server's default source at the last reload
    bool operator==(const AudioInputDevice&) const = default;
};

inline size_t qHash(const AudioInputDevice& d, size_t seed = 0)
{
    return qHashMulti(seed, d.id, d.name, d.isDefault);
}
