#include "TestSupport.h"

#include "support/QtPlatformArguments.h"

#include <QProcess>

namespace {

// Our windows may run on Xwayland while the programs we start (the file manager from the menu, a
// browser for a link) must choose their own platform: the choice goes to Qt as an argument and
// never into the environment that they inherit.
TEST(QtPlatformArgumentsTest, thePlatformGoesToQtAsAnArgumentAndNotToTheProgramsWeStart)
{
    qunsetenv("QT_QPA_PLATFORM");
    char program[] = "sprechwerk";
    char option[] = "--verbose";
    char* argv[] = {program, option, nullptr};
    QtPlatformArguments chosen(2, argv, QByteArrayLiteral("xcb"));
    ASSERT_EQ(chosen.argc(), 4);
    EXPECT_STREQ(chosen.argv()[0], "sprechwerk");
    EXPECT_STREQ(chosen.argv()[1], "--verbose");
    EXPECT_STREQ(chosen.argv()[2], "-platform");
    EXPECT_STREQ(chosen.argv()[3], "xcb");
    EXPECT_EQ(chosen.argv()[4], nullptr);

    QProcess child;
    child.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("printf %s \"${QT_QPA_PLATFORM-unset}\"")});
    ASSERT_TRUE(child.waitForFinished(5000));
    EXPECT_EQ(child.readAllStandardOutput(), QByteArray("unset"));

    QtPlatformArguments untouched(2, argv, QByteArray());
    EXPECT_EQ(untouched.argc(), 2);
}

} // namespace
