#include "platform/qt/OwnWindows.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QUrl>
#include <QWidget>
#include <QWindow>

namespace OwnWindows {

void putAway(bool hide)
{
    const auto windows = QGuiApplication::topLevelWindows();
    for (QWindow* window : windows) {
        // The tray icon's docked window and popups bypass the window manager: they never hold
        // the focus, and hiding the docked one would take the icon out of the tray.
        const Qt::WindowFlags flags = window->flags();
        if (!window->isVisible() || (flags & (Qt::WindowDoesNotAcceptFocus | Qt::BypassWindowManagerHint))
            || window->type() == Qt::Popup || window->type() == Qt::ToolTip)
            continue;
        // Through the widget where there is one: a native window hidden behind its widget's
        // back still counts as shown for the widget, which then never shows it again.
        QWidget* widget = QWidget::find(WId(window->winId()));
        if (hide)
            widget ? widget->hide() : window->hide();
        else
            widget ? widget->showMinimized() : window->showMinimized();
    }
}

void revealInFileManager(const QString& path, QObject* context)
{
    const QFileInfo info(path);
    const QUrl folder = QUrl::fromLocalFile(info.isDir() ? info.absoluteFilePath() : info.absolutePath());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(info.absoluteFilePath()).toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [folder](QDBusPendingCallWatcher* w) {
        // No file manager on the bus: open the folder with whatever handles folders.
        if (QDBusPendingReply<> reply = *w; reply.isError())
            QDesktopServices::openUrl(folder);
        w->deleteLater();
    });
}

} // namespace OwnWindows
