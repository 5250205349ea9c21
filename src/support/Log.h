#pragma once

#include <QString>
#include <functional>

// The one way this program writes diagnostics: "emoji [Tag] text" on standard output.
// Numbers go through the helpers below so they always use a full stop, whatever the locale.
namespace Log {

void write(const QString& emoji, const QString& tag, const QString& text);

// "true" / "false", as every log line writes booleans.
QString boolText(bool value);

// printf-style number in the C locale, e.g. fixed(0.35, 2) == "0.35".
QString fixed(double value, int decimals);

// Tests capture the lines that would go to stdout. Passing an empty function restores stdout.
using Sink = std::function<void(const QString& line)>;
void setSink(Sink sink);

} // namespace Log
