#pragma once

#include <QString>

// A capture device as the sound server names it: `id` is the stable source name that is
// persisted, `name` the human-readable description.
struct CaptureDevice {
    QString id;
    QString name;
    bool operator==(const CaptureDevice&) const = default;
};
