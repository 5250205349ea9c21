#pragma once

#include <QString>

struct AudioInputDevice {
    QString id;
    QString name;
    bool isDefault = false;
    bool operator==(const AudioInputDevice&) const = default;
};
