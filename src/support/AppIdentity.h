#pragma once

#include <QString>

namespace AppIdentity {
// Names the cache folder, the models folder, the desktop file and the sandbox hint.
inline QString bundleIdentifier() { return QStringLiteral("de.sprechwerk.Sprechwerk"); }
inline QString organizationName() { return QStringLiteral("Sprechwerk"); }
inline QString applicationName() { return QStringLiteral("Sprechwerk"); }
} // namespace AppIdentity
