# Real parts for the tests: an X server with a window manager (and a tray host), a sound
# server with a virtual microphone, and a speech daemon. Sourced by scripts/test.
#   testenv_start   starts everything, waits until each part answers, exports the variables
#   testenv_stop    stops everything it started, by PID (safe to call twice)
# Each part runs in a private 0700 runtime directory; nothing of the user's session is used.

TESTENV_PIDS=()
TESTENV_DIR=""

testenv_log() { printf '[test-env] %s\n' "$*"; }

# wait_until SECONDS DESCRIPTION COMMAND...: polls every 0.1 s until the command succeeds, for at
# most SECONDS of wall-clock time (a safety net for a loaded machine, nothing more).
testenv_wait_until() {
    local limit=$1 what=$2; shift 2
    local deadline=$((SECONDS + limit))
    while ((SECONDS < deadline)); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    testenv_log "FEHLER: $what antwortet nicht nach ${limit}s"
    return 1
}

testenv_bg() { # name command...: starts in the background, remembers the PID
    local name=$1; shift
    "$@" >"$TESTENV_DIR/$name.log" 2>&1 &
    TESTENV_PIDS+=("$!")
}

testenv_start() {
    TESTENV_DIR=$(mktemp -d /tmp/sprechwerk-testenv.XXXXXX)
    chmod 700 "$TESTENV_DIR"
    export XDG_RUNTIME_DIR="$TESTENV_DIR"
    # The tray must speak XEmbed to trayer; a session bus of the caller would send it elsewhere.
    unset DBUS_SESSION_BUS_ADDRESS
    # The X11 tests run as on an X11 desktop, whatever session the developer is in.
    unset WAYLAND_DISPLAY XDG_SESSION_TYPE

    # X server and window manager. The server takes the first free display itself and names it
    # once it listens: a display picked here could be taken by a parallel run meanwhile, whose
    # server this run would then use.
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
        3>"$TESTENV_DIR/xvfb.display" >"$TESTENV_DIR/xvfb.log" 2>&1 &
    TESTENV_PIDS+=("$!")
    testenv_wait_until 60 "Xvfb" test -s "$TESTENV_DIR/xvfb.display" || return 1
    export DISPLAY=":$(head -n 1 "$TESTENV_DIR/xvfb.display")"
    testenv_wait_until 60 "Xvfb $DISPLAY" xdpyinfo || return 1
    testenv_bg openbox openbox --sm-disable
    testenv_wait_until 60 "openbox" sh -c 'xprop -root _NET_SUPPORTED | grep -q _NET_ACTIVE_WINDOW' || return 1
    testenv_bg trayer trayer --edge bottom --align right --widthtype request --height 24 \
        --SetDockType true --transparent false
    testenv_wait_until 60 "trayer" sh -c 'xwininfo -root -tree | grep -qi "panel"' || return 1
    testenv_log "X-Server $DISPLAY mit openbox und trayer läuft"

    # Sound server with a virtual microphone: whatever is played into the sink mic_feed is
    # what the source vmic records.
    mkdir -p "$TESTENV_DIR/pulse" "$TESTENV_DIR/home/.config"
    cat >"$TESTENV_DIR/pulse/default.pa" <<PA
load-module module-native-protocol-unix socket=$TESTENV_DIR/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=spk_sink rate=48000 channels=2 sink_properties=device.description=Test_Speaker
load-module module-null-sink sink_name=mic_feed rate=16000 channels=1 sink_properties=device.description=Mic_Feed
load-module module-remap-source master=mic_feed.monitor source_name=vmic rate=16000 channels=1 source_properties=device.description=Virtual_Mic
load-module module-remap-source master=spk_sink.monitor source_name=spk_capture rate=16000 channels=1 source_properties=device.description=Speaker_Capture
set-default-sink spk_sink
set-default-source vmic
PA
    export PULSE_SERVER="unix:$TESTENV_DIR/pulse/native"
    # No D-Bus: through the X display, libdbus would autolaunch a session bus on which this
    # server claims org.PulseAudio1, and a test's own private server could not start then.
    testenv_bg pulseaudio env -u DISPLAY DBUS_SESSION_BUS_ADDRESS=disabled: \
        HOME="$TESTENV_DIR/home" XDG_CONFIG_HOME="$TESTENV_DIR/home/.config" \
        pulseaudio --daemonize=no --exit-idle-time=-1 --system=false --use-pid-file=no -n \
        -F "$TESTENV_DIR/pulse/default.pa"
    testenv_wait_until 60 "PulseAudio" pactl info || return 1
    # A reader on the feed keeps the virtual microphone flowing: without it a new recording
    # gets its first data only after 0.5–2.5 s.
    testenv_bg pacat pacat -r -d mic_feed.monitor --latency-msec=10 --rate=16000 --channels=1 \
        --format=s16le --raw /dev/null
    testenv_log "PulseAudio läuft ($PULSE_SERVER, Mikrofon vmic)"

    # Speech daemon speaking German through espeak-ng into the test speaker.
    mkdir -p "$TESTENV_DIR/speechd/modules" "$TESTENV_DIR/speechd-log"
    cat >"$TESTENV_DIR/speechd/speechd.conf" <<SD
AudioOutputMethod "pulse"
AudioPulseDevice "spk_sink"
DefaultModule "espeak-ng"
DefaultLanguage "de"
AddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"
SD
    if [ -f /etc/speech-dispatcher/modules/espeak-ng.conf ]; then
        cp /etc/speech-dispatcher/modules/espeak-ng.conf "$TESTENV_DIR/speechd/modules/"
    fi
    export SPEECHD_ADDRESS="unix_socket:$TESTENV_DIR/speechd.sock"
    testenv_bg speechd speech-dispatcher -s -t 0 -C "$TESTENV_DIR/speechd" -c unix_socket \
        -S "$TESTENV_DIR/speechd.sock" -P "$TESTENV_DIR/speechd.pid" -L "$TESTENV_DIR/speechd-log"
    testenv_wait_until 60 "speech-dispatcher" test -S "$TESTENV_DIR/speechd.sock" || return 1
    testenv_log "speech-dispatcher läuft ($SPEECHD_ADDRESS)"
    export SPRECHWERK_TESTENV="$TESTENV_DIR"
}

testenv_stop() {
    local i pid
    for ((i = ${#TESTENV_PIDS[@]} - 1; i >= 0; i--)); do
        pid=${TESTENV_PIDS[$i]}
        kill "$pid" 2>/dev/null
    done
    for pid in "${TESTENV_PIDS[@]}"; do
        wait "$pid" 2>/dev/null
    done
    # speech-dispatcher forks its modules; they exit with their parent's socket, or here.
    if [ -n "$TESTENV_DIR" ] && [ -f "$TESTENV_DIR/speechd.pid" ]; then
        kill "$(cat "$TESTENV_DIR/speechd.pid")" 2>/dev/null
    fi
    TESTENV_PIDS=()
    if [ -n "$TESTENV_DIR" ] && [ -z "${SPRECHWERK_KEEP_TESTENV:-}" ]; then
        rm -rf "$TESTENV_DIR"
    fi
    TESTENV_DIR=""
}
