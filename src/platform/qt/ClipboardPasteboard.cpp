#include "platform/qt/ClipboardPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

ClipboardPasteboard::ClipboardPasteboard(QObject* parent) : Pasteboard(parent)
{
    // Seen on X11: fires synchronously for our own writes and when another client takes the
    // clipboard, so a count read right after our write already includes it.
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] { ++m_changeCount; });
}

bool ClipboardPasteboard::isRealFormat(const QString& format)
{
    return format.contains(QLatin1Char('/')) && !format.startsWith(QLatin1String("application/x-qt-"));
}

QCoro::Task<QMap<QString, QByteArray>> ClipboardPasteboard::contents()
{
    QMap<QString, QByteArray> formats;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data)
        co_return formats;
    for (const QString& format : data->formats()) {
        if (!isRealFormat(format))
            continue;
        formats.insert(format, data->data(format));
    }
    co_return formats;
}

void ClipboardPasteboard::setContents(const QMap<QString, QByteArray>& formats)
{
    if (formats.isEmpty()) {
        clear();
        return;
    }
    auto* data = new QMimeData;
    for (auto it = formats.cbegin(); it != formats.cend(); ++it)
        data->setData(it.key(), it.value());
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

void ClipboardPasteboard::setText(const QString& text)
{
    auto* data = new QMimeData;
    data->setText(text);
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

void ClipboardPasteboard::setSecretText(const QString& text)
{
    auto* data = new QMimeData;
    data->setText(text);
    data->setData(secretHintFormat(), QByteArrayLiteral("secret"));
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

void ClipboardPasteboard::clear()
{
    QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
}
