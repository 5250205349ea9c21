#include "ui/Symbols.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

// The resources are compiled into the static core library; a static library's resource
// initialiser is only linked in when something references it.
static void initResourcesOnce()
{
    static const bool done = [] {
        Q_INIT_RESOURCE(resources);
        return true;
    }();
    Q_UNUSED(done);
}

namespace Symbols {

void initResources()
{
    initResourcesOnce();
}

QString resourcePath(const QString& name)
{
    initResourcesOnce();
    if (name == QLatin1String("LogoIcon") || name == QLatin1String("MenuBarIcon"))
        return QStringLiteral(":/icons/") + name + QStringLiteral(".svg");
    return QStringLiteral(":/icons/symbols/") + name + QStringLiteral(".svg");
}

bool exists(const QString& name)
{
    return QFile::exists(resourcePath(name));
}

QPixmap pixmap(const QString& name, int size, const QColor& tint, qreal opacity)
{
    const qreal dpr = qApp ? qGuiApp->devicePixelRatio() : 1.0;
    const int px = qRound(size * dpr);
    QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(resourcePath(name));
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
    }
    if (tint.isValid() || opacity < 1.0) {
        image = image.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = line[x];
                const int alpha = qRound(qAlpha(p) * opacity * (tint.isValid() ? tint.alphaF() : 1.0));
                if (!tint.isValid()) {
                    line[x] = qRgba(qRed(p), qGreen(p), qBlue(p), alpha);
                    continue;
                }
                // Lightness 0 (the artwork's black) becomes the tint, 1 stays white.
                const double light = qGray(p) / 255.0;
                auto mix = [light](int c) { return qRound(c + (255 - c) * light); };
                line[x] = qRgba(mix(tint.red()), mix(tint.green()), mix(tint.blue()), alpha);
            }
        }
    }
    QPixmap result = QPixmap::fromImage(image);
    result.setDevicePixelRatio(dpr);
    return result;
}

QIcon icon(const QString& name, const QColor& tint, int size)
{
    QIcon result;
    result.addPixmap(pixmap(name, size, tint));
    result.addPixmap(pixmap(name, size * 2, tint));
    return result;
}

} // namespace Symbols
