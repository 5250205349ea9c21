#!/usr/bin/env bash
# Headless Wayland compositors for the tests, started only by the tests that need them.
#
# Sourced, it defines shell functions:
#   wlenv_start_sway DIR     sway (as uid 65534: it refuses root), Xwayland, a persistent
#                            virtual keyboard (without one the seat has no keyboard and a lone
#                            synthetic key is lost)
#   wlenv_start_mutter DIR   GNOME's compositor, headless, on a private session bus (as root;
#                            it starts Xwayland at once), with a keyboard in its seat from the
#                            start (a remote-desktop session kept open)
#   wlenv_start_kwin DIR [DATADIR...]
#                            KDE's compositor, virtual output, on a private session bus, with its
#                            permission checks on, as Plasma runs it: its restricted protocols
#                            (fake input, window management) go only to a program whose desktop
#                            file, in DATADIR/applications, names them and the program's absolute
#                            path. Nothing of the caller's own data or settings folders is seen.
#   wlenv_stop DIR           stops everything started into DIR, by PID, and removes DIR
# Run as a program: scripts/wayland-env.sh start sway|mutter|kwin DIR [DATADIR...],
# scripts/wayland-env.sh stop DIR.
#
# DIR must not exist yet. After a start, DIR/env holds the client's variables as KEY=VALUE lines
# (WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DISPLAY, XAUTHORITY where needed, SWAYSOCK or
# DBUS_SESSION_BUS_ADDRESS) and DIR/pids the PIDs to stop. Logs are in DIR/*.log.

wlenv_log() { printf '[wayland-env] %s\n' "$*" >&2; }

# wlenv_wait SECONDS DESCRIPTION COMMAND...: polls every 0.05 s until the command succeeds, for
# at most SECONDS of wall-clock time. The limits are a safety net for a loaded machine only.
wlenv_wait() {
    local limit=$1 what=$2; shift 2
    local deadline=$((SECONDS + limit))
    while ((SECONDS < deadline)); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.05
    done
    wlenv_log "FEHLER: $what antwortet nicht nach ${limit}s"
    return 1
}

# Xwayland's socket folder must be writable for everyone and sticky, as the system creates it:
# mutter refuses to start Xwayland otherwise, and sway's runs as another user. Where no X server
# has made it yet, a process with umask 022 would leave it 1755, which breaks every later
# compositor; a folder of root's is put right as an X server does it.
wlenv_x11_socket_dir() {
    local d=/tmp/.X11-unix
    if [ ! -e "$d" ]; then
        mkdir -m 1777 "$d" 2>/dev/null && chmod 1777 "$d"
    elif [ -d "$d" ] && [ "$(stat -c %u "$d")" = 0 ] && [ "$(stat -c %a "$d")" != 1777 ]; then
        chmod 1777 "$d"
    fi
    return 0
}

wlenv_prepare() {
    local dir=$1
    [ -n "$dir" ] || { wlenv_log "FEHLER: kein Verzeichnis angegeben"; return 1; }
    wlenv_x11_socket_dir
    mkdir -m 755 "$dir" || return 1
    mkdir -m 700 "$dir/cli" || return 1
    : >"$dir/pids"; : >"$dir/env"
}

wlenv_start_sway() {
    local dir=$1 uid=65534
    wlenv_prepare "$dir" || return 1
    mkdir -m 700 "$dir/srv" && chown "$uid:$uid" "$dir/srv" || return 1
    cat >"$dir/sway.conf" <<CONF
output HEADLESS-1 resolution 1280x720 position 0,0
default_border none
xwayland enable
exec env > "\$XDG_RUNTIME_DIR/sway-ready.env"
CONF
    setpriv --reuid=$uid --regid=$uid --clear-groups env -i PATH=/usr/bin:/bin HOME="$dir" \
        XDG_RUNTIME_DIR="$dir/srv" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
        WLR_RENDERER=pixman sway -c "$dir/sway.conf" >"$dir/sway.log" 2>&1 </dev/null &
    echo "$!" >>"$dir/pids"
    wlenv_wait 60 "sway" test -s "$dir/srv/sway-ready.env" || return 1
    local socket display
    socket=$(sed -n 's/^WAYLAND_DISPLAY=//p' "$dir/srv/sway-ready.env")
    display=$(sed -n 's/^DISPLAY=//p' "$dir/srv/sway-ready.env")
    {
        echo "WAYLAND_DISPLAY=$dir/srv/$socket"
        echo "XDG_RUNTIME_DIR=$dir/cli"
        echo "SWAYSOCK=$(sed -n 's/^SWAYSOCK=//p' "$dir/srv/sway-ready.env")"
        echo "DISPLAY=$display"
    } >"$dir/env"
    # Xwayland starts with its first client; this one lets root's clients in (they are
    # another user than the compositor).
    if [ -n "$display" ]; then
        wlenv_wait 60 "Xwayland $display" setpriv --reuid=$uid --regid=$uid --clear-groups \
            env -i DISPLAY="$display" xhost +si:localuser:root || return 1
    fi
    WAYLAND_DISPLAY="$dir/srv/$socket" XDG_RUNTIME_DIR="$dir/cli" \
        wtype -s 3600000 >"$dir/wtype.log" 2>&1 </dev/null &
    echo "$!" >>"$dir/pids"
    wlenv_wait 60 "virtuelle Tastatur" sh -c \
        "SWAYSOCK='$(sed -n 's/^SWAYSOCK=//p' "$dir/env")' swaymsg -t get_inputs | grep -q '\"type\": \"keyboard\"'" || return 1
    wlenv_log "sway läuft ($dir/srv/$socket, Xwayland $display)"
}

# Writes "PID DISPLAY AUTHFILE" of the Xwayland that mutter started for DIR to DIR/xwayland.
wlenv_find_mutter_xwayland() {
    local dir=$1 xpid auth
    for auth in "$dir"/cli/.mutter-Xwaylandauth.*; do
        [ -f "$auth" ] || return 1
        for xpid in $(pgrep -x Xwayland); do
            if tr '\0' '\n' <"/proc/$xpid/cmdline" 2>/dev/null | grep -qxF "$auth"; then
                echo "$xpid $(tr '\0' '\n' <"/proc/$xpid/cmdline" | grep -m1 '^:[0-9]') $auth" >"$dir/xwayland"
                return 0
            fi
        done
    done
    return 1
}

# A remote-desktop session of mutter whose one Shift press and release gives the seat its
# keyboard; it stays open (and the keyboard with it) until the process ends.
WLENV_MUTTER_KEYBOARD='
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
name = "org.gnome.Mutter.RemoteDesktop"
def call(path, interface, method, args=None, reply=None):
    return bus.call_sync(name, path, interface, method, args, reply, Gio.DBusCallFlags.NONE, -1, None)
session = call("/org/gnome/Mutter/RemoteDesktop", name, "CreateSession", reply=GLib.VariantType("(o)")).unpack()[0]
call(session, name + ".Session", "Start")
for pressed in (True, False):
    call(session, name + ".Session", "NotifyKeyboardKeysym", GLib.Variant("(ub)", (0xffe1, pressed)))
GLib.MainLoop().run()
'

wlenv_start_mutter() {
    local dir=$1
    wlenv_prepare "$dir" || return 1
    chmod 700 "$dir"
    XDG_RUNTIME_DIR="$dir/cli" dbus-run-session -- sh -c \
        'echo $$ >"$0/mutter.pid"; echo "$DBUS_SESSION_BUS_ADDRESS" >"$0/bus.addr";
         exec mutter --headless --wayland --virtual-monitor 1280x720 --wayland-display wl-mutter' \
        "$dir" >"$dir/mutter.log" 2>&1 </dev/null &
    local session=$!
    echo "$session" >>"$dir/pids"
    wlenv_wait 60 "mutter" sh -c "test -S '$dir/cli/wl-mutter' && test -s '$dir/bus.addr'" || return 1
    # Stopped in reverse order: the compositor first, then the bus it was on (a bus daemon
    # whose session runner was killed first would stay behind).
    pgrep -P "$session" -x dbus-daemon >>"$dir/pids"
    cat "$dir/mutter.pid" >>"$dir/pids"
    # Xwayland comes up with the compositor, on the first free display, with its
    # authority file in our runtime directory: that file tells our Xwayland from others.
    local display="" auth=""
    wlenv_wait 60 "Xwayland" wlenv_find_mutter_xwayland "$dir" || return 1
    read -r xpid display auth <"$dir/xwayland"
    echo "$xpid" >>"$dir/pids"
    {
        echo "WAYLAND_DISPLAY=$dir/cli/wl-mutter"
        echo "XDG_RUNTIME_DIR=$dir/cli"
        echo "DBUS_SESSION_BUS_ADDRESS=$(cat "$dir/bus.addr")"
        [ -n "$display" ] && echo "DISPLAY=$display"
        [ -n "$auth" ] && echo "XAUTHORITY=$auth"
    } >"$dir/env"
    # Headless, the seat has no keyboard until a remote-desktop session sends its first key. A
    # window that appears before then gets its keyboard only a moment after the seat does, and a
    # key sent meanwhile is lost. A session of its own, kept open, gives the seat its keyboard
    # before any client comes, as a real keyboard does.
    DBUS_SESSION_BUS_ADDRESS="$(cat "$dir/bus.addr")" /usr/bin/python3 -c "$WLENV_MUTTER_KEYBOARD" \
        >"$dir/keyboard.log" 2>&1 </dev/null &
    echo "$!" >>"$dir/pids"
    wlenv_wait 60 "Tastatur des Sitzes" sh -c \
        "WAYLAND_DISPLAY='$dir/cli/wl-mutter' XDG_RUNTIME_DIR='$dir/cli' wayland-info | grep -q 'capabilities:.*keyboard'" || return 1
    wlenv_log "mutter läuft ($dir/cli/wl-mutter, Xwayland ${display:-keins})"
}

wlenv_start_kwin() {
    local dir=$1
    shift
    wlenv_prepare "$dir" || return 1
    chmod 700 "$dir"
    # The packaged binary carries a file capability that makes it refuse to run here; a copy
    # has none.
    cp /usr/bin/kwin_wayland "$dir/kwin_wayland" || return 1
    # KWin finds the desktop files through KDE's service cache, which it builds in folders of
    # its own here: from the given data folders and the system's, never from the caller's home.
    local datadirs="" d
    for d in "$@"; do datadirs="$datadirs$d:"; done
    mkdir -m 700 "$dir/home" || return 1
    env -u DISPLAY -u WAYLAND_DISPLAY -u KWIN_WAYLAND_NO_PERMISSION_CHECKS XDG_RUNTIME_DIR="$dir/cli" KWIN_COMPOSE=Q \
        HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache" \
        XDG_DATA_HOME="$dir/home/.local/share" XDG_DATA_DIRS="${datadirs}/usr/local/share:/usr/share" \
        dbus-run-session -- sh -c \
        'echo $$ >"$0/kwin.pid"; echo "$DBUS_SESSION_BUS_ADDRESS" >"$0/bus.addr";
         exec "$0/kwin_wayland" --virtual --socket wl-kwin --no-lockscreen' \
        "$dir" >"$dir/kwin.log" 2>&1 </dev/null &
    local session=$!
    echo "$session" >>"$dir/pids"
    wlenv_wait 60 "kwin" sh -c "test -S '$dir/cli/wl-kwin' && test -s '$dir/bus.addr'" || return 1
    pgrep -P "$session" -x dbus-daemon >>"$dir/pids"
    cat "$dir/kwin.pid" >>"$dir/pids"
    {
        echo "WAYLAND_DISPLAY=$dir/cli/wl-kwin"
        echo "XDG_RUNTIME_DIR=$dir/cli"
        echo "DBUS_SESSION_BUS_ADDRESS=$(cat "$dir/bus.addr")"
    } >"$dir/env"
    wlenv_log "kwin läuft ($dir/cli/wl-kwin)"
}

wlenv_stop() {
    local dir=$1 pid
    [ -n "$dir" ] && [ -f "$dir/pids" ] || return 0
    # Last started first: the keyboard before its compositor.
    # sway and mutter take one to two seconds to end on SIGTERM; a test compositor has
    # nothing to save, so whatever is still there after a short grace ends with SIGKILL.
    for pid in $(tac "$dir/pids"); do
        kill "$pid" 2>/dev/null || continue
        for _ in 1 2 3 4 5 6; do kill -0 "$pid" 2>/dev/null || continue 2; sleep 0.05; done
        kill -9 "$pid" 2>/dev/null
    done
    [ -z "${SPRECHWERK_KEEP_TESTENV:-}" ] && rm -rf "$dir"
    return 0
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    case "${1:-}" in
        start)
            case "${2:-}" in
                sway) wlenv_start_sway "${3:-}" || { wlenv_stop "${3:-}"; exit 1; } ;;
                mutter) wlenv_start_mutter "${3:-}" || { wlenv_stop "${3:-}"; exit 1; } ;;
                kwin) wlenv_start_kwin "${3:-}" "${@:4}" || { wlenv_stop "${3:-}"; exit 1; } ;;
                *) wlenv_log "Aufruf: $0 start sway|mutter|kwin DIR [DATADIR...]"; exit 2 ;;
            esac ;;
        stop) wlenv_stop "${2:-}" ;;
        *) wlenv_log "Aufruf: $0 start sway|mutter|kwin DIR | stop DIR"; exit 2 ;;
    esac
fi
