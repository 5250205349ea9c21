#pragma once

#include <QString>
#include <QStringList>

// `sprechwerk --press`, `--release` and `--toggle`: what a compositor's key binding runs. The
// command tells the running instance over the session bus and ends at once.
namespace KeyCommandLine {

enum class Command { none, press, release, toggle, invalid };

// The arguments after the program name. A command stands alone; any other argument that
// starts with "--" is no argument of ours.
Command parse(const QStringList& arguments);
// German usage line, for exit status 2.
QString usage();
// Hands the command to the running instance. Returns the exit status: 0 when it took it,
// 1 (with a German line on standard error) when there is none or it refused.
int send(Command command);

} // namespace KeyCommandLine
