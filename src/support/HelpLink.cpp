#include "support/HelpLink.h"

namespace HelpLink {

namespace {
Opener& opener()
{
    static Opener instance;
    return instance;
}
} // namespace

void setOpener(Opener fn)
{
    opener() = std::move(fn);
}

void open(const QString& section)
{
    if (opener())
        opener()(section);
}

} // namespace HelpLink
