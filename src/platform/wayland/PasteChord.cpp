#include "platform/wayland/PasteChord.h"

#include <memory>
#include <xkbcommon/xkbcommon.h>

namespace {
struct ContextDeleter {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapDeleter {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
using Context = std::unique_ptr<xkb_context, ContextDeleter>;
using Keymap = std::unique_ptr<xkb_keymap, KeymapDeleter>;

xkb_keycode_t findKey(xkb_keymap* keymap, xkb_keysym_t wanted)
{
    const xkb_keycode_t last = xkb_keymap_max_keycode(keymap);
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= last; ++code) {
        const xkb_keysym_t* syms = nullptr;
        const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
        for (int i = 0; i < count; ++i) {
            if (syms[i] == wanted)
                return code;
        }
    }
    return XKB_KEYCODE_INVALID;
}
} // namespace

PasteChord PasteChord::fromKeymap(const QByteArray& keymapText)
{
    PasteChord chord;
    Context context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context || keymapText.isEmpty())
        return chord;
    Keymap keymap(xkb_keymap_new_from_buffer(context.get(), keymapText.constData(), size_t(keymapText.size()),
                                             XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap)
        return chord;
    const xkb_keycode_t control = findKey(keymap.get(), XKB_KEY_Control_L);
    const xkb_keycode_t v = findKey(keymap.get(), XKB_KEY_v);
    const xkb_mod_index_t mod = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL);
    // Key codes below 8 do not exist as evdev codes.
    if (control == XKB_KEYCODE_INVALID || v == XKB_KEYCODE_INVALID || control < 8 || v < 8 || mod == XKB_MOD_INVALID)
        return chord;
    chord.controlKey = control - 8;
    chord.vKey = v - 8;
    chord.controlMask = 1u << mod;
    chord.valid = true;
    return chord;
}

QByteArray PasteChord::defaultKeymap()
{
    Context context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context)
        return {};
    Keymap keymap(xkb_keymap_new_from_names(context.get(), nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap)
        return {};
    char* text = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text)
        return {};
    QByteArray result(text);
    free(text);
    return result;
}
