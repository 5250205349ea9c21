// A keyboard with a real layout for the tests on a headless compositor: a virtual keyboard
// (zwp_virtual_keyboard_v1) whose keymap is the XKB layout named on the command line, built
// the way the system builds a physical keyboard's. So a key code means what it means on a
// user's keyboard of that layout (on "de", key 100 is AltGr, ISO_Level3_Shift), unlike a
// typing tool that makes up a keymap of the key names it was given.
//
//   layout_keyboard LAYOUT      prints "READY keyboard" once the compositor has the keyboard, then
//                               reads lines "down N" / "up N" (evdev codes) and answers
//                               each with "OK" once the compositor has it.
//
// KWin offers no virtual keyboard; there the keys go in through its fake input, and mean
// what they mean in KWin's own layout (XKB_DEFAULT_LAYOUT of its environment), LAYOUT unused.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "fake-input-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace {
wl_seat* g_seat = nullptr;
zwp_virtual_keyboard_manager_v1* g_manager = nullptr;
org_kde_kwin_fake_input* g_fakeInput = nullptr;

void global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t version)
{
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !g_seat)
        g_seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
        g_manager = static_cast<zwp_virtual_keyboard_manager_v1*>(wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    else if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
        g_fakeInput = static_cast<org_kde_kwin_fake_input*>(wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry{global, globalRemove};

int fail(const char* what)
{
    std::fprintf(stdout, "ERROR %s\n", what);
    std::fflush(stdout);
    return 1;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return fail("usage: layout_keyboard LAYOUT");
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return fail("no wayland display");
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistry, nullptr);
    wl_display_roundtrip(display);
    if (!g_manager && g_fakeInput) {
        org_kde_kwin_fake_input_authenticate(g_fakeInput, "layout_keyboard", "keys for a test");
        if (wl_display_roundtrip(display) < 0)
            return fail("compositor refused fake input");
        std::puts("READY keyboard");
        std::fflush(stdout);
        char line[128];
        while (std::fgets(line, sizeof line, stdin)) {
            unsigned code = 0;
            char verb[16] = {};
            if (std::sscanf(line, "%15s %u", verb, &code) != 2)
                continue;
            org_kde_kwin_fake_input_keyboard_key(g_fakeInput, code, std::strcmp(verb, "down") == 0 ? 1 : 0);
            if (wl_display_roundtrip(display) < 0)
                return fail("connection lost");
            std::puts("OK");
            std::fflush(stdout);
        }
        return 0;
    }
    if (!g_seat || !g_manager)
        return fail("no seat or no virtual keyboard manager");

    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{};
    names.rules = "evdev";
    names.model = "pc105";
    names.layout = argv[1];
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap)
        return fail("layout does not compile");
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    const size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("layout-keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text, size) != ssize_t(size))
        return fail("keymap file");
    std::free(text);
    xkb_state* state = xkb_state_new(keymap);

    zwp_virtual_keyboard_v1* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(g_manager, g_seat);
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(size));
    if (wl_display_roundtrip(display) < 0)
        return fail("compositor refused the keyboard");
    std::puts("READY keyboard");
    std::fflush(stdout);

    char line[128];
    uint32_t time = 1;
    while (std::fgets(line, sizeof line, stdin)) {
        unsigned code = 0;
        char verb[16] = {};
        if (std::sscanf(line, "%15s %u", verb, &code) != 2)
            continue;
        const bool down = std::strcmp(verb, "down") == 0;
        zwp_virtual_keyboard_v1_key(keyboard, time++, code, down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        // A virtual keyboard tells its modifier state itself, as a physical one's driver
        // would: AltGr held is Mod5 for every key that follows.
        xkb_state_update_key(state, code + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        zwp_virtual_keyboard_v1_modifiers(keyboard, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                                          xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                          xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                                          xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
        if (wl_display_roundtrip(display) < 0)
            return fail("connection lost");
        std::puts("OK");
        std::fflush(stdout);
    }
    return 0;
}
