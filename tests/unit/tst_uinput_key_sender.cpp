#include "TestSupport.h"
#include "VirtualClock.h"

#include "app/PlatformRoutes.h"
#include "platform/fake/FakeUinputControl.h"
#include "platform/uinput/UinputControl.h"
#include "platform/uinput/UinputKeySender.h"
#include "platform/wayland/ModifierWait.h"
#include "platform/wayland/UnavailableKeySender.h"
#include "platform/wayland/WaylandRouteChooser.h"

#include <QDBusConnection>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <linux/input.h>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace {

using Outcome = std::optional<std::optional<KeySender::Failure>>;
using Event = std::tuple<int, int, int>; // type, code, value

Event down(int code) { return {EV_KEY, code, 1}; }
Event up(int code) { return {EV_KEY, code, 0}; }
Event report() { return {EV_SYN, SYN_REPORT, 0}; }

// The events in the file, as the kernel would read them from the device.
std::vector<Event> eventsIn(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<Event> events;
    for (qsizetype at = 0; at + qsizetype(sizeof(input_event)) <= bytes.size(); at += sizeof(input_event)) {
        input_event e;
        std::memcpy(&e, bytes.constData() + at, sizeof e);
        events.emplace_back(e.type, e.code, e.value);
    }
    EXPECT_EQ(bytes.size() % qsizetype(sizeof(input_event)), 0) << "a torn event record";
    return events;
}

Outcome send(KeySender* sender, PasteChord chord)
{
    Outcome outcome;
    sender->sendPaste(chord).then([&](std::optional<KeySender::Failure> r) { outcome = r; });
    VirtualClock::settle();
    return outcome;
}

class UinputKeySenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QFile file(devicePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QString devicePath() const { return dir.filePath(QStringLiteral("uinput")); }
    std::unique_ptr<UinputKeySender> makeSender(const QString& path)
    {
        return std::make_unique<UinputKeySender>(path, &clock, std::make_unique<FakeUinputControl>(&device));
    }

    QTemporaryDir dir;
    VirtualClock clock;
    FakeUinputControl::State device;
};

struct EncodingRow {
    const char* behaviour;
    PasteChord chord;
    std::vector<Event> events;
};

class UinputEncoding : public UinputKeySenderTest, public ::testing::WithParamInterface<EncodingRow> {};

// Each key change is its own report, the modifiers go down first and come up last, as a real
// keyboard sends the chord.
TEST_P(UinputEncoding, writesEachKeyChangeAsItsOwnReport)
{
    auto sender = makeSender(devicePath());
    ASSERT_TRUE(sender->start()) << sender->problem().toStdString();
    const Outcome outcome = send(sender.get(), GetParam().chord);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value()) << outcome->value().reason.toStdString();
    EXPECT_EQ(eventsIn(devicePath()), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(
    Chords, UinputEncoding,
    ::testing::Values(
        EncodingRow{"ctrlVForMostApplications", PasteChord::ctrlV,
                    {down(KEY_LEFTCTRL), report(), down(KEY_V), report(), up(KEY_V), report(), up(KEY_LEFTCTRL), report()}},
        EncodingRow{"ctrlShiftVForTerminals", PasteChord::ctrlShiftV,
                    {down(KEY_LEFTCTRL), report(), down(KEY_LEFTSHIFT), report(), down(KEY_V), report(), up(KEY_V), report(),
                     up(KEY_LEFTSHIFT), report(), up(KEY_LEFTCTRL), report()}},
        EncodingRow{"shiftInsertForXterm", PasteChord::shiftInsert,
                    {down(KEY_LEFTSHIFT), report(), down(KEY_INSERT), report(), up(KEY_INSERT), report(), up(KEY_LEFTSHIFT), report()}}),
    [](const ::testing::TestParamInfo<EncodingRow>& info) { return std::string(info.param.behaviour); });

TEST_F(UinputKeySenderTest, theDeviceIsAKeyboardNamedSoThatTheKeyRouteSkipsItAndIsMadeOnceNotPerPaste)
{
    auto sender = makeSender(devicePath());
    ASSERT_TRUE(sender->start());
    EXPECT_TRUE(sender->isTrusted());
    EXPECT_TRUE(device.eventTypes.contains(EV_KEY));
    EXPECT_TRUE(device.eventTypes.contains(EV_SYN));
    for (int key : {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V, KEY_INSERT})
        EXPECT_TRUE(device.keys.contains(key)) << key;
    EXPECT_TRUE(device.name.startsWith("Sprechwerk")) << device.name.constData();
    EXPECT_EQ(device.created, 1);

    send(sender.get(), PasteChord::ctrlV);
    send(sender.get(), PasteChord::shiftInsert);
    EXPECT_EQ(device.created, 1);
    EXPECT_EQ(device.destroyed, 0);
    sender.reset();
    EXPECT_EQ(device.destroyed, 1);
}

TEST_F(UinputKeySenderTest, aLayoutWithVElsewhereSendsTheKeyWhereTheSeatsKeymapHasIt)
{
    auto sender = makeSender(devicePath());
    KeymapPasteKeys dvorak = UinputKeySender::standardKeys();
    dvorak.vKey = KEY_DOT; // where Dvorak has its V
    sender->setKeys(dvorak);
    ASSERT_TRUE(sender->start());
    EXPECT_TRUE(device.keys.contains(KEY_DOT));
    send(sender.get(), PasteChord::ctrlV);
    EXPECT_EQ(eventsIn(devicePath()),
              (std::vector<Event>{down(KEY_LEFTCTRL), report(), down(KEY_DOT), report(), up(KEY_DOT), report(), up(KEY_LEFTCTRL), report()}));
}

TEST_F(UinputKeySenderTest, thePasteWaitsUntilTheUserReleasesTheModifiers)
{
    auto sender = makeSender(devicePath());
    bool held = true;
    sender->setModifierProbe([&] { return held; });
    ASSERT_TRUE(sender->start());

    Outcome outcome;
    sender->sendPaste(PasteChord::ctrlV).then([&](std::optional<KeySender::Failure> r) { outcome = r; });
    clock.advance(ModifierWait::kReleaseTimeoutMs / 2);
    EXPECT_FALSE(outcome.has_value()) << "sent while a modifier was held";
    EXPECT_TRUE(eventsIn(devicePath()).empty());

    held = false;
    clock.advance(ModifierWait::kPollMs);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value());
    EXPECT_EQ(eventsIn(devicePath()).size(), 8u);
}

TEST_F(UinputKeySenderTest, aModifierHeldPastTheBoundDoesNotStopThePaste)
{
    auto sender = makeSender(devicePath());
    sender->setModifierProbe([] { return true; });
    ASSERT_TRUE(sender->start());
    Outcome outcome;
    sender->sendPaste(PasteChord::ctrlV).then([&](std::optional<KeySender::Failure> r) { outcome = r; });
    clock.advance(ModifierWait::kReleaseTimeoutMs + ModifierWait::kPollMs);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value());
}

TEST_F(UinputKeySenderTest, aWriteThatFailsIsAGermanFailureNotASuccess)
{
    auto sender = makeSender(QStringLiteral("/dev/full"));
    ASSERT_TRUE(sender->start()) << sender->problem().toStdString();
    const Outcome outcome = send(sender.get(), PasteChord::ctrlV);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value());
    EXPECT_TRUE(outcome->value().reason.contains(QStringLiteral("virtuelle Tastatur"))) << outcome->value().reason.toStdString();
}

// Every reason says what enables the route, and what that permission means.
void expectHowToEnable(const QString& problem)
{
    EXPECT_TRUE(problem.contains(QStringLiteral("KERNEL==\"uinput\", GROUP=\"input\", MODE=\"0660\""))) << problem.toStdString();
    EXPECT_TRUE(problem.contains(QStringLiteral("Gruppe „input“"))) << problem.toStdString();
    EXPECT_TRUE(problem.contains(QStringLiteral("jedes Programm"))) << problem.toStdString();
}

TEST_F(UinputKeySenderTest, aMissingDeviceNodeIsUnavailableWithTheModuleAndTheRule)
{
    const QString missing = dir.filePath(QStringLiteral("no-uinput"));
    auto sender = makeSender(missing);
    EXPECT_FALSE(sender->start());
    EXPECT_FALSE(sender->isTrusted());
    EXPECT_TRUE(sender->problem().contains(missing)) << sender->problem().toStdString();
    EXPECT_TRUE(sender->problem().contains(QStringLiteral("modprobe uinput"))) << sender->problem().toStdString();
    expectHowToEnable(sender->problem());
    const Outcome outcome = send(sender.get(), PasteChord::ctrlV);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->has_value()) << "claimed a paste without a device";
    EXPECT_EQ(device.created, 0);
}

TEST_F(UinputKeySenderTest, aDeviceNodeWithoutWriteAccessIsUnavailableWithTheRule)
{
    device.openError = EACCES; // tests run as root, where the mode bits do not refuse
    auto sender = makeSender(devicePath());
    EXPECT_FALSE(sender->start());
    EXPECT_TRUE(sender->problem().contains(QStringLiteral("darf nicht auf"))) << sender->problem().toStdString();
    expectHowToEnable(sender->problem());
}

// The kernel's own calls on a node that is not uinput (a plain file: ENOTTY).
TEST_F(UinputKeySenderTest, aNodeThatIsNoUinputDeviceIsRefusedAndLeavesNothingOpen)
{
    UinputKeySender sender(devicePath(), &clock, UinputControl::kernel());
    EXPECT_FALSE(sender.start());
    EXPECT_FALSE(sender.isTrusted());
    EXPECT_TRUE(sender.problem().contains(devicePath())) << sender.problem().toStdString();
    EXPECT_TRUE(eventsIn(devicePath()).empty());
}

// Without a compositor connection and without GNOME's remote desktop, the chooser reaches the
// uinput keyboard last; when that is missing too, the window gets every route's reason.
class UinputRouteTest : public UinputKeySenderTest {
protected:
    std::unique_ptr<KeySender> choose(const QString& path)
    {
        WaylandRouteChooser chooser(nullptr, &clock, &routes);
        chooser.setSessionBus(QDBusConnection(QStringLiteral("sprechwerk-no-bus")));
        chooser.setUinput(path, [this] { return std::make_unique<FakeUinputControl>(&device); });
        return chooser.choosePasteKey();
    }
    PlatformRoutes routes;
};

TEST_F(UinputRouteTest, theUinputKeyboardServesWhenTheRoutesBeforeItAreMissing)
{
    std::unique_ptr<KeySender> sender = choose(devicePath());
    ASSERT_NE(dynamic_cast<UinputKeySender*>(sender.get()), nullptr);
    EXPECT_TRUE(sender->isTrusted());
    EXPECT_EQ(device.created, 1) << "made when the route is chosen";
    const PlatformRoutes::Entry entry = routes.entry(PlatformRoutes::Capability::pasteKey);
    EXPECT_TRUE(entry.available);
    EXPECT_EQ(entry.route, QStringLiteral("uinput"));
    const Outcome outcome = send(sender.get(), PasteChord::ctrlV);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value());
    EXPECT_EQ(eventsIn(devicePath()).size(), 8u);
}

TEST_F(UinputRouteTest, withoutUinputEitherTheWindowShowsEveryReasonAndNoPasteIsClaimed)
{
    std::unique_ptr<KeySender> sender = choose(dir.filePath(QStringLiteral("no-uinput")));
    ASSERT_NE(dynamic_cast<UnavailableKeySender*>(sender.get()), nullptr);
    const PlatformRoutes::Entry entry = routes.entry(PlatformRoutes::Capability::pasteKey);
    EXPECT_FALSE(entry.available);
    EXPECT_TRUE(entry.detail.contains(QStringLiteral("Wayland-Compositor"))) << entry.detail.toStdString();
    EXPECT_TRUE(entry.detail.contains(QStringLiteral("Fernsteuerung"))) << entry.detail.toStdString();
    expectHowToEnable(entry.detail);
    // The routes before it come first in the reason, as they were tried first.
    EXPECT_LT(entry.detail.indexOf(QStringLiteral("Fernsteuerung")), entry.detail.indexOf(QStringLiteral("uinput")));
    const Outcome outcome = send(sender.get(), PasteChord::ctrlV);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->has_value());
}

} // namespace
