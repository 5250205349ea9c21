#pragma once

#include <QString>
#include <QtGlobal>

// An application window that was in front: on X11 a top-level window with its pid and
// WM_CLASS. The class stands for the bundle identifier, the title for the localized name.
struct RunningApp {
    quint64 windowId = 0;
    qint64 pid = 0;
    QString bundleIdentifier; // empty = missing
    QString localizedName;    // empty = missing
    bool operator==(const RunningApp&) const = default;
};
