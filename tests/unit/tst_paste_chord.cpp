#include "TestSupport.h"

#include "platform/wayland/PasteChord.h"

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
constexpr quint32 KEY_V = 47;
constexpr quint32 KEY_DOT = 52;

TEST(PasteChord, theVKeyIsWhereTheUsersLayoutHasIt)
{
    const struct {
        const char* name;
        const char* layout;
        const char* variant;
        quint32 vKey;
    } rows[] = {
        {"US layout: V at its usual place", "us", "", KEY_V},
        {"German layout: V at its usual place", "de", "", KEY_V},
        {"Dvorak: V where US has the full stop", "us", "dvorak", KEY_DOT},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray keymap = keymapFor(row.layout, row.variant);
        ASSERT_FALSE(keymap.isEmpty());
        const PasteChord chord = PasteChord::fromKeymap(keymap);
        ASSERT_TRUE(chord.valid);
        EXPECT_EQ(chord.vKey, row.vKey);
        EXPECT_EQ(chord.controlKey, KEY_LEFTCTRL);
        EXPECT_EQ(chord.controlMask, 1u << 2) << "Control is the third modifier in every XKB keymap";
    }
}

TEST(PasteChord, aKeymapItCannotUseIsRefused)
{
    EXPECT_FALSE(PasteChord::fromKeymap({}).valid);
    EXPECT_FALSE(PasteChord::fromKeymap("xkb_keymap { kaputt").valid);
    EXPECT_TRUE(PasteChord::fromKeymap(PasteChord::defaultKeymap()).valid);
}

} // namespace
