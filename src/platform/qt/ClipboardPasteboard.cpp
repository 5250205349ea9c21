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
    return !isProtocolTarget(format) && !format.startsWith(QLatin1String("application/x-qt-"));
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

bool ClipboardPasteboard::publish(QMimeData* data)
{
    // Seen: on Wayland the compositor takes a clipboard only from the client that has the
    // keyboard focus; Qt's write from anywhere else is dropped although it reports ownership.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")) && !QGuiApplication::focusWindow()) {
        delete data;
        return setOutcome(QStringLiteral("ohne Fokus nimmt der Wayland-Compositor von Sprechwerk keine Zwischenablage an"));
    }
    if (data)
        QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    else
        QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
    return setOutcome({});
}

bool ClipboardPasteboard::setContents(const QMap<QString, QByteArray>& formats)
{
    if (formats.isEmpty())
        return clear();
    auto* data = new QMimeData;
    for (auto it = formats.cbegin(); it != formats.cend(); ++it)
        data->setData(it.key(), it.value());
    return publish(data);
}

bool ClipboardPasteboard::setText(const QString& text)
{
    auto* data = new QMimeData;
    data->setText(text);
    return publish(data);
}

bool ClipboardPasteboard::setSecretText(const QString& text)
{
    auto* data = new QMimeData;
    data->setText(text);
    data->setData(secretHintFormat(), QByteArrayLiteral("secret"));
    return publish(data);
}

bool ClipboardPasteboard::clear()
{
    return publish(nullptr);
}
