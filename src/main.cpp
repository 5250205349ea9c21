#include "app/SingleInstance.h"
#include "app/SprechwerkApp.h"
#include "support/AppIdentity.h"

#include <QApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    // Every log line must reach the console as soon as its newline is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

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
    if (const QByteArray platform = PlatformBackends::preferredQtPlatform(); !platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", platform);

    QApplication app(argc, argv);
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
    sprechwerk.showScenes();
    return app.exec();
}
