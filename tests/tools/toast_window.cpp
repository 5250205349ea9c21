// Shows the app's toast as the app does, for the tests that check it never takes the focus
// from the window the user types in. Prints "READY" once it is on screen; ends on stdin's end.
#include "output/ToastHUD.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    ToastView toast;
    toast.setContent(ToastContent{ToastContent::Kind::recording, QStringLiteral("Aufnahme …")});
    toast.move(40, 40);
    toast.show();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (toast.windowHandle() && toast.windowHandle()->isExposed()) {
            std::puts("READY");
            poll.stop();
        }
    });
    poll.start(20);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            QCoreApplication::quit();
    });
    return app.exec();
}
