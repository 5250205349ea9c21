// Our side of a dictation in a Wayland session, for the tests on headless compositors: the
// route chooser as the app runs it (on Xwayland or natively, as the environment says), and
// the injector. Talks in lines:
//   output: ROUTE <capability> <available true|false> <route>, READY driver, DONE, ERROR <text>,
//           SENT, NOT SENT <reason>, and the program's own log lines
//   input:  inject <text>, keys ctrlV|ctrlShiftV|shiftInsert (only the chord), quit
// SPRECHWERK_DRIVER_TIME_STRETCH=N makes every wait of the injector N times longer, for a test
// that must act inside one of them (a copy within the restore delay) however busy the machine.
#include "app/PlatformRoutes.h"
#include "output/KeySender.h"
#include "output/Pasteboard.h"
#include "output/TextInjector.h"
#include "output/Workspace.h"
#include "platform/wayland/WaylandConnection.h"
#include "platform/wayland/WaylandRouteChooser.h"
#include "StretchedClock.h"
#include "support/Clock.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTextStream>
#include <cstdio>
#include <unistd.h>

namespace {
void say(const QString& line)
{
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}
} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    PlatformRoutes routes;
    WaylandRouteChooser chooser(WaylandRouteChooser::connectToCompositor(), Clock::system(), &routes);
    auto pasteboard = chooser.chooseClipboard();
    auto keys = chooser.choosePasteKey();
    auto workspace = chooser.chooseWindowTracking();
    const int stretch = qEnvironmentVariableIntValue("SPRECHWERK_DRIVER_TIME_STRETCH");
    StretchedClock injectorClock(stretch);
    TextInjector injector(pasteboard.get(), keys.get(), workspace.get(), &injectorClock);
    for (const PlatformRoutes::Entry& e : routes.entries())
        say(QStringLiteral("ROUTE %1 %2 %3").arg(int(e.capability)).arg(e.available ? "true" : "false", e.route));

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, int(n));
        int newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            const QString command = QString::fromUtf8(pending.left(newline));
            pending.remove(0, newline + 1);
            if (command.startsWith(QLatin1String("inject "))) {
                injector.inject(command.mid(7), workspace->frontmostApplication()).then([](std::optional<TextInjector::InjectError> error) {
                    say(error ? QStringLiteral("ERROR ") + error->description() : QStringLiteral("DONE"));
                });
            } else if (command.startsWith(QLatin1String("keys "))) {
                const QString name = command.mid(5);
                const PasteChord chord = name == QLatin1String("ctrlShiftV")    ? PasteChord::ctrlShiftV
                                         : name == QLatin1String("shiftInsert") ? PasteChord::shiftInsert
                                                                                : PasteChord::ctrlV;
                keys->sendPaste(chord).then([](std::optional<KeySender::Failure> failure) {
                    say(failure ? QStringLiteral("NOT SENT ") + failure->reason : QStringLiteral("SENT"));
                });
            } else if (command == QLatin1String("quit")) {
                QCoreApplication::quit();
            }
        }
    });
    say(QStringLiteral("READY driver"));
    return app.exec();
}
