// A small foreign application for the X11 tests: one window with a focused line edit. It
// reports on stdout what happens to it and takes commands on stdin, one per line.
//
//   output: READY <window id> <pid>, TEXT <text>, FOCUS in|out, CLICK, COPIED,
//           KEY <chord> for each key pressed with Ctrl held, and for Insert ("KEY Ctrl+Shift+V")
//   input:  copy-rich, copy-image, copy-text <text>, copy-secret <text> (with the password
//           manager's hint for clipboard histories), quit
//   options: --title, --geometry x,y,w,h, --app-id (the Wayland app id, to pose as a terminal)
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
#include <QWidget>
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

void handle(const QString& command)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (command == QLatin1String("copy-rich")) {
        auto* data = new QMimeData;
        data->setHtml(QStringLiteral("<p><b>Fett</b> und <i>kursiv</i></p>"));
        data->setText(QStringLiteral("Fett und kursiv"));
        clipboard->setMimeData(data);
        say(QStringLiteral("COPIED"));
    } else if (command == QLatin1String("copy-image")) {
        auto* data = new QMimeData;
        data->setData(QStringLiteral("image/png"), redPng());
        clipboard->setMimeData(data);
        say(QStringLiteral("COPIED"));
    } else if (command.startsWith(QLatin1String("copy-secret "))) {
        auto* data = new QMimeData;
        data->setText(command.mid(12));
        data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
        clipboard->setMimeData(data);
        say(QStringLiteral("COPIED"));
    } else if (command.startsWith(QLatin1String("copy-text "))) {
        clipboard->setText(command.mid(10));
        say(QStringLiteral("COPIED"));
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

    window.show();
    edit->setFocus();
    say(QStringLiteral("READY %1 %2").arg(window.winId()).arg(QCoreApplication::applicationPid()));
    return app.exec();
}
