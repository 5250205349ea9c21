#include "TestSupport.h"

#include "hotkey/BindingLines.h"
#include "hotkey/HotkeyChoice.h"
#include "ui/HelpDialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextDocumentFragment>

namespace {

// The help page as its reader sees it, as plain text.
QString helpText()
{
    return QTextDocumentFragment::fromHtml(HelpDialog::pageHtml()).toPlainText();
}

class BindingLinesTest : public SprechwerkTest {};

} // namespace

// Key names differ between layouts (right Alt is ISO_Level3_Shift on a German keyboard), key
// codes do not: every line for sway and Hyprland names the chosen key by its code.
TEST_F(BindingLinesTest, theHelpsBindingLinesNameTheChosenKeyByItsCodeOnEveryLayout)
{
    const QString program = QCoreApplication::applicationFilePath();
    for (HotkeyChoice choice : HotkeyChoices::allCases()) {
        SCOPED_TRACE(HotkeyChoices::rawValue(choice).toStdString());
        HotkeyChoices::save(choice);
        const QString code = QString::number(HotkeyChoices::keyCode(choice) + 8);
        const QString text = helpText();
        for (const QString& line : {QStringLiteral("bindcode --no-repeat %1 exec %2 --press"), QStringLiteral("bindcode --release %1 exec %2 --release"),
                                    QStringLiteral("bindcode --release %1 exec %2 --toggle"), QStringLiteral("bind = , code:%1, exec, %2 --press"),
                                    QStringLiteral("bindri = , code:%1, exec, %2 --release")})
            EXPECT_TRUE(text.contains(line.arg(code, program))) << line.arg(code, program).toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("Alt_R exec")));
        EXPECT_FALSE(text.contains(QStringLiteral("{{")));
    }
    EXPECT_EQ(BindingLines::xkbKeyCode(100), 108);
}

// GNOME's custom shortcuts fire on press only and run a command line: the help says which
// key its editor takes, that a second press ends the dictation, and the command as it must
// be typed there.
TEST_F(BindingLinesTest, theGnomeSectionSaysWhatToTypeWhichKeyWorksAndThatPressPressReplacesTheHold)
{
    const QString text = helpText();
    const qsizetype gnome = text.indexOf(QStringLiteral("GNOME (ohne die Gruppe input"));
    ASSERT_GE(gnome, 0);
    const QString section = text.mid(gnome, text.indexOf(QStringLiteral("Tasten senden"), gnome) - gnome);
    EXPECT_TRUE(section.contains(QStringLiteral("Eigene Tastenkürzel")));
    EXPECT_TRUE(section.contains(QCoreApplication::applicationFilePath() + QStringLiteral(" --toggle")));
    EXPECT_TRUE(section.contains(QStringLiteral("keine einzelne Umschalt-, Strg-, Alt-, AltGr- oder Super-Taste")));
    EXPECT_TRUE(section.contains(QStringLiteral("F9")));
    EXPECT_TRUE(section.contains(QStringLiteral("noch einmal drücken beendet es")));
    EXPECT_TRUE(section.contains(QStringLiteral("sprechwerk im Suchpfad")));
}

struct CommandRow {
    const char* name;
    bool onPath;        // "sprechwerk" on PATH finds the program
    const char* folder; // the program's folder, under a temporary one
    QString expected;   // "%1": the program's full path; "%q": the same with each ' closed, escaped, reopened
};

void PrintTo(const CommandRow& row, std::ostream* os)
{
    *os << row.name;
}

class BindingCommand : public SprechwerkTest, public ::testing::WithParamInterface<CommandRow> {};

TEST_P(BindingCommand, theCommandIsTheShortNameOnlyWhereItFindsThisProgram)
{
    const CommandRow& row = GetParam();
    QTemporaryDir dir;
    const QString folder = dir.filePath(QString::fromUtf8(row.folder));
    QDir().mkpath(folder);
    const QString program = folder + QStringLiteral("/sprechwerk");
    QFile file(program);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    file.close();
    const QByteArray path = qgetenv("PATH");
    if (row.onPath)
        qputenv("PATH", QFile::encodeName(folder) + ':' + path);
    const QString command = BindingLines::command(program);
    qputenv("PATH", path);
    const QString escaped = QString(program).replace(QStringLiteral("'"), QStringLiteral("'\\''"));
    EXPECT_EQ(command, QString(row.expected).replace(QStringLiteral("%1"), program).replace(QStringLiteral("%q"), escaped));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BindingCommand,
    ::testing::Values(CommandRow{"installedOnThePathIsTheShortName", true, "bin", QStringLiteral("sprechwerk")},
                      CommandRow{"notOnThePathIsTheFullPath", false, "build", QStringLiteral("%1")},
                      CommandRow{"aPathWithASpaceIsQuotedForTheShell", false, "mein build", QStringLiteral("'%1'")},
                      CommandRow{"aQuoteInThePathIsKeptForTheShell", false, "o'brien", QStringLiteral("'%q'")}),
    [](const ::testing::TestParamInfo<CommandRow>& info) { return std::string(info.param.name); });
