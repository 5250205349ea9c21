#include "app/KeyCommandLine.h"
#include "app/PlatformBackends.h"
#include "app/SingleInstance.h"
#include "hotkey/CommandKeyRoute.h"
#include "app/SprechwerkApp.h"
#include "support/AppIdentity.h"
#include "support/QtPlatformArguments.h"
#include "ui/QtTranslations.h"

#include <QApplication>
#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    // Every log line must reach the console as soon as its newline is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // A compositor's key binding: hand the key to the running instance and end, without a
    // display or anything else of the app.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const KeyCommandLine::Command command = KeyCommandLine::parse(arguments);
    if (command == KeyCommandLine::Command::invalid) {
        std::fputs((KeyCommandLine::usage() + QLatin1Char('\n')).toUtf8().constData(), stderr);
        return 2;
    }
    if (command != KeyCommandLine::Command::none) {
        QCoreApplication commandApp(argc, argv);
        return KeyCommandLine::send(command);
    }

    // Qt would abort with an English message; say in German what is missing instead.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fputs("Sprechwerk braucht eine grafische Sitzung (X11 oder Wayland): weder DISPLAY noch "
                   "WAYLAND_DISPLAY ist gesetzt.\n",
                   stderr);
        return 1;
    }

    // In a Wayland session our windows run on Xwayland where it exists: only there may the
    // toast stay on top without taking the focus, and the X11 clipboard reaches GNOME's apps.
    QtPlatformArguments qtArguments(argc, argv, PlatformBackends::preferredQtPlatform());
    QApplication app(qtArguments.argc(), qtArguments.argv());
    // Qt's own texts (key names such as "Strg+Q", dialog buttons) in German, like the rest.
    QtTranslations::installGerman(&app);
    QApplication::setOrganizationName(AppIdentity::organizationName());
    QApplication::setApplicationName(AppIdentity::applicationName());
    QGuiApplication::setDesktopFileName(AppIdentity::bundleIdentifier());
    // Closing the window leaves the app running in the tray.
    QApplication::setQuitOnLastWindowClosed(false);

    // One instance per session: a later start shows the running one's window and ends here,
    // before it builds anything that would listen to the key or touch the clipboard.
    SingleInstance instance;
    switch (instance.claim()) {
    case SingleInstance::Outcome::first:
        break;
    case SingleInstance::Outcome::handedOver:
        return 0;
    case SingleInstance::Outcome::failed:
        return 1;
    }

    SprechwerkApp sprechwerk(PlatformBackends::create(PlatformBackends::platformName()));
    QObject::connect(&instance, &SingleInstance::activateRequested, &sprechwerk, &SprechwerkApp::showMainWindow);
    if (CommandKeyRoute* commands = sprechwerk.backends().keyCommands)
        instance.forwardKeyCommands(commands);
    sprechwerk.showScenes();
    return app.exec();
}
