// A window of another process for the end-to-end test to paste into: one text field that
// reports every change of its text on standard output as "TEXT:<text>", one line each.
#include <QApplication>
#include <QLineEdit>
#include <QTextStream>
#include <cstdio>

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    QLineEdit field;
    field.setObjectName(QStringLiteral("target"));
    field.setWindowTitle(QStringLiteral("Sprechwerk Testziel"));
    field.resize(480, 40);
    QObject::connect(&field, &QLineEdit::textChanged, [](const QString& text) {
        QTextStream(stdout) << "TEXT:" << text << Qt::endl;
    });
    field.show();
    field.activateWindow();
    QTextStream(stdout) << "READY" << Qt::endl;
    return app.exec();
}
