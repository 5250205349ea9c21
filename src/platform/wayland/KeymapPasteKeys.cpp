#include "platform/wayland/KeymapPasteKeys.h"

#include <QStringList>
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

// Key codes below 8 do not exist as evdev codes.
constexpr xkb_keycode_t kEvdevOffset = 8;

// The evdev code of the first key with this keysym at its first level, or 0.
quint32 findKey(xkb_keymap* keymap, xkb_keysym_t wanted)
{
    const xkb_keycode_t last = xkb_keymap_max_keycode(keymap);
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= last; ++code) {
        const xkb_keysym_t* syms = nullptr;
        const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
        for (int i = 0; i < count; ++i) {
            if (syms[i] == wanted)
                return code >= kEvdevOffset ? code - kEvdevOffset : 0;
        }
    }
    return 0;
}

quint32 modifierMask(xkb_keymap* keymap, const char* name)
{
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
    return index == XKB_MOD_INVALID ? 0 : 1u << index;
}
} // namespace

bool KeymapPasteKeys::hasKeysFor(PasteChord chord) const
{
    return valid && missingKeys(chord).isEmpty();
}

QString KeymapPasteKeys::missingKeys(PasteChord chord) const
{
    QStringList missing;
    const bool needsControl = chord != PasteChord::shiftInsert;
    const bool needsShift = chord != PasteChord::ctrlV;
    const bool needsV = chord != PasteChord::shiftInsert;
    if (needsControl && (!controlKey || !controlMask))
        missing << QStringLiteral("Strg");
    if (needsShift && (!shiftKey || !shiftMask))
        missing << QStringLiteral("Umschalt");
    if (needsV && !vKey)
        missing << QStringLiteral("V");
    if (chord == PasteChord::shiftInsert && !insertKey)
        missing << QStringLiteral("Einfg");
    return missing.join(QStringLiteral(", "));
}

KeymapPasteKeys::Press KeymapPasteKeys::press(PasteChord chord) const
{
    switch (chord) {
    case PasteChord::ctrlV:
        return {{controlKey, vKey}, controlMask};
    case PasteChord::ctrlShiftV:
        return {{controlKey, shiftKey, vKey}, controlMask | shiftMask};
    case PasteChord::shiftInsert:
        return {{shiftKey, insertKey}, shiftMask};
    }
    return {};
}

KeymapPasteKeys KeymapPasteKeys::fromKeymap(const QByteArray& keymapText)
{
    KeymapPasteKeys keys;
    Context context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context || keymapText.isEmpty())
        return keys;
    Keymap keymap(xkb_keymap_new_from_buffer(context.get(), keymapText.constData(), size_t(keymapText.size()),
                                             XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap)
        return keys;
    keys.controlKey = findKey(keymap.get(), XKB_KEY_Control_L);
    keys.shiftKey = findKey(keymap.get(), XKB_KEY_Shift_L);
    keys.vKey = findKey(keymap.get(), XKB_KEY_v);
    keys.insertKey = findKey(keymap.get(), XKB_KEY_Insert);
    keys.controlMask = modifierMask(keymap.get(), XKB_MOD_NAME_CTRL);
    keys.shiftMask = modifierMask(keymap.get(), XKB_MOD_NAME_SHIFT);
    keys.valid = keys.controlKey && keys.vKey && keys.controlMask;
    return keys;
}

QByteArray KeymapPasteKeys::defaultKeymap()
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
