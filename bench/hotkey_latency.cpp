// How long a key edge takes from the X server to the monitor's callback, in the consuming and
// the listen-only mode. Injects key 108 (right Alt) through XTEST on $DISPLAY; run it on a
// test display, never on a desktop in use.

#include "hotkey/HotkeyMonitor.h"
#include "platform/x11/X11EventTap.h"
#include "support/Clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

// Every reading of the wall clock is a second later, so no two presses form a double tap.
class SpacedClock final : public Clock {
public:
    qint64 monotonicMs() const override { return 0; }
    QDateTime wallNow() const override { return QDateTime::fromMSecsSinceEpoch(1000 * ++m_seconds); }
    quint64 callAfter(qint64, std::function<void()>) override { return 0; }
    void cancelCall(quint64) override {}

private:
    mutable qint64 m_seconds = 0;
};

class ListenOnlyTap final : public X11EventTap {
public:
    bool trusted() override { return false; }
};

struct Figures {
    double median = 0;
    double p95 = 0;
};

Figures measure(X11EventTap& tap, Display* injector, int rounds)
{
    SpacedClock clock;
    HotkeyMonitor monitor(&tap, &clock);
    bool arrived = false;
    monitor.onPress = [&] { arrived = true; };
    monitor.onRelease = [&] { arrived = true; };
    monitor.start();

    std::vector<double> micros;
    QElapsedTimer timer;
    for (int i = 0; i < rounds * 2; ++i) {
        arrived = false;
        timer.start();
        XTestFakeKeyEvent(injector, 108, (i % 2 == 0) ? True : False, CurrentTime);
        XFlush(injector);
        while (!arrived && timer.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        micros.push_back(timer.nsecsElapsed() / 1000.0);
    }
    monitor.stop();
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2] / 1000.0, micros[micros.size() * 95 / 100] / 1000.0};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Display* injector = XOpenDisplay(nullptr);
    if (!injector) {
        std::fprintf(stderr, "bench_hotkey_latency: kein X-Server (DISPLAY)\n");
        return 1;
    }
    const int rounds = 200;
    X11EventTap consuming;
    ListenOnlyTap listening;
    const Figures grab = measure(consuming, injector, rounds);
    const Figures raw = measure(listening, injector, rounds);
    std::printf("key edge → callback, %d presses and releases each\n", rounds);
    std::printf("  consuming (grab):   median %.3f ms, p95 %.3f ms\n", grab.median, grab.p95);
    std::printf("  listen-only (raw):  median %.3f ms, p95 %.3f ms\n", raw.median, raw.p95);
    std::printf("  ratio consuming/listen-only (median): %.2f\n", grab.median / raw.median);
    XCloseDisplay(injector);
    return 0;
}
