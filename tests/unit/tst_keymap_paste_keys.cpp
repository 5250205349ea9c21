#include "TestSupport.h"

#include "platform/wayland/KeymapPasteKeys.h"

#include <memory>
#include <xkbcommon/xkbcommon.h>

namespace {

QByteArray keymapFor(const char* layout, const char* variant)
{
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const xkb_rule_names names{nullptr, nullptr, layout, variant, nullptr};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    QByteArray text;
    if (keymap) {
        char* s = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
        text = s;
        free(s);
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    return text;
}

// Linux evdev codes.
constexpr quint32 KEY_LEFTCTRL = 29;
constexpr quint32 KEY_LEFTSHIFT = 42;
constexpr quint32 KEY_V = 47;
constexpr quint32 KEY_DOT = 52;
constexpr quint32 KEY_INSERT = 110;
// Control and Shift are the third and first modifiers in every XKB keymap.
constexpr quint32 kShift = 1u << 0;
constexpr quint32 kControl = 1u << 2;

TEST(KeymapPasteKeys, eachChordPressesTheKeysWhereTheUsersLayoutHasThem)
{
    const struct {
        const char* name;
        const char* layout;
        const char* variant;
        PasteChord chord;
        QList<quint32> keys;
        quint32 modifiers;
    } rows[] = {
        {"US layout: Ctrl+V at its usual place", "us", "", PasteChord::ctrlV, {KEY_LEFTCTRL, KEY_V}, kControl},
        {"German layout: Ctrl+V at its usual place", "de", "", PasteChord::ctrlV, {KEY_LEFTCTRL, KEY_V}, kControl},
        {"Dvorak: V where US has the full stop", "us", "dvorak", PasteChord::ctrlV, {KEY_LEFTCTRL, KEY_DOT}, kControl},
        {"a terminal's Ctrl+Shift+V holds both modifiers", "de", "", PasteChord::ctrlShiftV,
         {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V}, kControl | kShift},
        {"Ctrl+Shift+V on Dvorak", "us", "dvorak", PasteChord::ctrlShiftV, {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_DOT},
         kControl | kShift},
        {"xterm's Shift+Insert", "de", "", PasteChord::shiftInsert, {KEY_LEFTSHIFT, KEY_INSERT}, kShift},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray keymap = keymapFor(row.layout, row.variant);
        ASSERT_FALSE(keymap.isEmpty());
        const KeymapPasteKeys keys = KeymapPasteKeys::fromKeymap(keymap);
        ASSERT_TRUE(keys.valid);
        EXPECT_TRUE(keys.hasKeysFor(row.chord));
        const KeymapPasteKeys::Press press = keys.press(row.chord);
        EXPECT_EQ(press.keys, row.keys);
        EXPECT_EQ(press.modifiers, row.modifiers);
    }
}

TEST(KeymapPasteKeys, aKeymapItCannotUseIsRefused)
{
    EXPECT_FALSE(KeymapPasteKeys::fromKeymap({}).valid);
    EXPECT_FALSE(KeymapPasteKeys::fromKeymap("xkb_keymap { kaputt").valid);
    EXPECT_FALSE(KeymapPasteKeys::fromKeymap({}).hasKeysFor(PasteChord::shiftInsert));
    EXPECT_TRUE(KeymapPasteKeys::fromKeymap(KeymapPasteKeys::defaultKeymap()).valid);
}

TEST(KeymapPasteKeys, aKeymapWithoutInsertStillPastesWithCtrlVAndNamesWhatIsMissing)
{
    // The smallest keymap a virtual keyboard tool uploads: only the keys it types.
    const QByteArray keymap = R"(xkb_keymap {
        xkb_keycodes { minimum = 8; maximum = 255; <LCTL> = 37; <LFSH> = 50; <AB04> = 55; };
        xkb_types { include "complete" };
        xkb_compat { include "complete" };
        xkb_symbols { key <LCTL> { [ Control_L ] }; key <LFSH> { [ Shift_L ] }; key <AB04> { [ v, V ] };
                      modifier_map Control { <LCTL> }; modifier_map Shift { <LFSH> }; };
    };)";
    const KeymapPasteKeys keys = KeymapPasteKeys::fromKeymap(keymap);
    ASSERT_TRUE(keys.valid);
    EXPECT_TRUE(keys.hasKeysFor(PasteChord::ctrlV));
    EXPECT_TRUE(keys.hasKeysFor(PasteChord::ctrlShiftV));
    EXPECT_FALSE(keys.hasKeysFor(PasteChord::shiftInsert));
    EXPECT_EQ(keys.missingKeys(PasteChord::shiftInsert), QStringLiteral("Einfg"));
}

} // namespace
