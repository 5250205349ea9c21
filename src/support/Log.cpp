#include "support/Log.h"

#include <QByteArray>
#include <cstdio>

namespace {
Log::Sink& sink()
{
    static Log::Sink s;
    return s;
}
} // namespace

namespace Log {

void write(const QString& emoji, const QString& tag, const QString& text)
{
    const QString line = emoji + QLatin1String(" [") + tag + QLatin1String("] ") + text;
    if (sink()) {
        sink()(line);
        return;
    }
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString fixed(double value, int decimals)
{
    // QString::number never uses the locale, unlike printf under setlocale().
    return QString::number(value, 'f', decimals);
}

void setSink(Sink s)
{
    sink() = std::move(s);
}

} // namespace Log
