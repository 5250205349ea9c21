// A small foreign application for the X11 tests: one window with a focused line edit. It
// reports on stdout what happens to it and takes commands on stdin, one per line.
//
//   output: READY <window id> <pid>, TEXT <text>, FOCUS in|out, CLICK, COPIED,
//           KEY <chord> for each key pressed with Ctrl held, and for Insert ("KEY Ctrl+Shift+V")
//   input:  copy-rich, copy-image, copy-text <text>, copy-secret <text> (with the password
//           manager's hint for clipboard histories), quit
//   options: --title, --geometry x,y,w,h, --app-id (the Wayland app id, to pose as a terminal)
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QCommandLineParser>
#include <QImage>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QTimer>
#include <QWidget>
#include <xcb/xcb.h>
#include <cstdio>
#include <unistd.h>

namespace {

void say(const QString& line)
{
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

class ReportingEdit : public QLineEdit {
protected:
    void focusInEvent(QFocusEvent* e) override
    {
        say(QStringLiteral("FOCUS in"));
        QLineEdit::focusInEvent(e);
    }
    void focusOutEvent(QFocusEvent* e) override
    {
        say(QStringLiteral("FOCUS out"));
        QLineEdit::focusOutEvent(e);
    }
    void mousePressEvent(QMouseEvent* e) override
    {
        say(QStringLiteral("CLICK"));
        QLineEdit::mousePressEvent(e);
    }
    void keyPressEvent(QKeyEvent* e) override
    {
        // Which paste chord arrived, whether or not the line edit pastes with it.
        const bool modifierKey = e->key() == Qt::Key_Control || e->key() == Qt::Key_Shift;
        if (!modifierKey && (e->modifiers().testFlag(Qt::ControlModifier) || e->key() == Qt::Key_Insert))
            say(QStringLiteral("KEY ") + QKeySequence(e->keyCombination()).toString(QKeySequence::PortableText));
        QLineEdit::keyPressEvent(e);
    }
};

class ReportingWindow : public QWidget {
protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        say(QStringLiteral("CLICK"));
        QWidget::mousePressEvent(e);
    }
};

QByteArray redPng()
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Runs fn once Qt has seen a time stamp of the X server from now. Qt sets the clipboard with the
// time of the last event it received, and the server refuses an owner older than the current
// one: a window that has seen no timed event since another client took the clipboard (on
// Xwayland the compositor's bridge does when a Wayland client copies) would copy nothing. A zero-length append to a property of our
// window is the usual way to get a fresh time stamp (its PropertyNotify carries it).
class FreshServerTime final : public QAbstractNativeEventFilter {
public:
    void run(QWidget* window, std::function<void()> fn)
    {
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11 || !window) {
            fn();
            return;
        }
        xcb_connection_t* connection = x11->connection();
        if (!m_atom) {
            static const char name[] = "SPRECHWERK_TARGET_TIME";
            xcb_intern_atom_reply_t* reply =
                xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
            m_atom = reply ? reply->atom : 0;
            free(reply);
            qApp->installNativeEventFilter(this);
        }
        m_then = std::move(fn);
        xcb_change_property(connection, XCB_PROP_MODE_APPEND, xcb_window_t(window->winId()), m_atom, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(connection);
        // Should the event never come, the copy is still made.
        QTimer::singleShot(2000, qApp, [this] { runPending(); });
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t" || !m_then)
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY
            && reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom == m_atom) {
            // After Qt itself has taken the event's time.
            QTimer::singleShot(0, qApp, [this] { runPending(); });
        }
        return false;
    }

private:
    void runPending()
    {
        if (auto fn = std::exchange(m_then, {}))
            fn();
    }

    xcb_atom_t m_atom = 0;
    std::function<void()> m_then;
};

FreshServerTime freshServerTime;
QWidget* targetWindow = nullptr;

void copy(QMimeData* data)
{
    freshServerTime.run(targetWindow, [data] {
        QGuiApplication::clipboard()->setMimeData(data);
        say(QStringLiteral("COPIED"));
    });
}

void handle(const QString& command)
{
    if (command == QLatin1String("copy-rich")) {
        auto* data = new QMimeData;
        data->setHtml(QStringLiteral("<p><b>Fett</b> und <i>kursiv</i></p>"));
        data->setText(QStringLiteral("Fett und kursiv"));
        copy(data);
    } else if (command == QLatin1String("copy-image")) {
        auto* data = new QMimeData;
        data->setData(QStringLiteral("image/png"), redPng());
        copy(data);
    } else if (command.startsWith(QLatin1String("copy-secret "))) {
        auto* data = new QMimeData;
        data->setText(command.mid(12));
        data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
        copy(data);
    } else if (command.startsWith(QLatin1String("copy-text "))) {
        auto* data = new QMimeData;
        data->setText(command.mid(10));
        copy(data);
    } else if (command == QLatin1String("quit")) {
        QCoreApplication::quit();
    }
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("SprechwerkTarget"));
    QCommandLineParser parser;
    QCommandLineOption title(QStringLiteral("title"), QStringLiteral("window title"), QStringLiteral("title"));
    QCommandLineOption geometry(QStringLiteral("geometry"), QStringLiteral("x,y,w,h"), QStringLiteral("geometry"));
    QCommandLineOption appId(QStringLiteral("app-id"), QStringLiteral("Wayland app id"), QStringLiteral("id"));
    parser.addOptions({title, geometry, appId});
    parser.process(app);
    if (parser.isSet(appId))
        QGuiApplication::setDesktopFileName(parser.value(appId));

    ReportingWindow window;
    window.setWindowTitle(parser.value(title));
    auto* layout = new QVBoxLayout(&window);
    auto* edit = new ReportingEdit;
    layout->addWidget(edit);
    layout->addStretch();
    const QStringList g = parser.value(geometry).split(QLatin1Char(','));
    if (g.size() == 4)
        window.setGeometry(g[0].toInt(), g[1].toInt(), g[2].toInt(), g[3].toInt());
    else
        window.resize(320, 120);
    QObject::connect(edit, &QLineEdit::textChanged, [](const QString& text) { say(QStringLiteral("TEXT ") + text); });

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
            handle(QString::fromUtf8(pending.left(newline)));
            pending.remove(0, newline + 1);
        }
    });

    targetWindow = &window;
    window.show();
    edit->setFocus();
    say(QStringLiteral("READY %1 %2").arg(window.winId()).arg(QCoreApplication::applicationPid()));
    return app.exec();
}
