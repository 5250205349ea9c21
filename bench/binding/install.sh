#!/bin/sh
# Installs the speech engine that Sprechwerk used before its own host (engine/host.cpp): the
# Node binding smart-whisper 0.8.1 with the whisper.cpp of October 2024 that it bundles,
# driven by host.js here over the same JSON-lines protocol. Only `scripts/bench engine` uses
# it, to time the old engine and the new one on the same model in one run; the app never
# does, and neither scripts/setup nor the tests install it.
#
# npm ci compiles the bundled whisper.cpp with node-gyp, for this machine's processor, as the
# app's install did (-O3 -march=native, without AVX-512 where present). node-gyp is pointed at
# the installed Node.js headers (npm_config_nodedir, see find-nodedir.sh), so that the build
# needs nothing from the internet beyond the npm registry. SPRECHWERK_NODEDIR names another
# headers directory.
#
# Idempotent: a stamp of the lock file, the flags, the Node ABI and the processor is kept in
# node_modules; when it matches and the binding is there, nothing is done.
set -eu

cd "$(dirname "$0")"

# As the app installed it: AVX-512 left out where present (the option exists only on x86).
default_cflags="-O3 -march=native"
if grep -qw avx512f /proc/cpuinfo 2>/dev/null; then
    default_cflags="$default_cflags -mno-avx512f"
fi
SPRECHWERK_ENGINE_CFLAGS="${SPRECHWERK_ENGINE_CFLAGS:-$default_cflags}"
STAMP=node_modules/.sprechwerk-install-stamp
BINDING=node_modules/smart-whisper/build/Release/smart-whisper.node

say() { echo "bench/binding/install.sh: $*"; }

for tool in node npm; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        say "FEHLER: '$tool' fehlt. Bitte Node.js und npm installieren (apt-get install nodejs npm)." >&2
        exit 1
    fi
done

cpu_flags=$(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null || uname -m)
wanted=$(
    {
        cat package-lock.json
        echo "flags=$SPRECHWERK_ENGINE_CFLAGS"
        echo "abi=$(node -p process.versions.modules)"
        echo "$cpu_flags"
    } | sha256sum | cut -d' ' -f1
)

if [ -f "$STAMP" ] && [ -f "$BINDING" ] && [ "$(cat "$STAMP")" = "$wanted" ]; then
    say "Abhängigkeiten sind aktuell (smart-whisper, CFLAGS/CXXFLAGS=$SPRECHWERK_ENGINE_CFLAGS)."
    exit 0
fi

if [ -n "${SPRECHWERK_NODEDIR:-}" ]; then
    nodedir=$SPRECHWERK_NODEDIR
elif ! nodedir=$(sh ./find-nodedir.sh 2>/dev/null); then
    say "FEHLER: Die C-Header von Node.js $(node -p process.versions.node) fehlen; ohne sie lädt node-gyp sie aus dem Internet." >&2
    say "  Gefunden:" >&2
    sh ./find-nodedir.sh 2>&1 >/dev/null | sed 's/^/bench\/binding\/install.sh: /' >&2
    say "  Debians nodejs: apt-get install libnode-dev. Node.js von anderswo: dessen Header derselben" >&2
    say "  Version installieren oder ihr Verzeichnis mit SPRECHWERK_NODEDIR=<Verzeichnis> angeben." >&2
    exit 1
fi

say "npm ci in $(pwd) mit CFLAGS/CXXFLAGS='$SPRECHWERK_ENGINE_CFLAGS', Node-Headern aus $nodedir (übersetzt whisper.cpp, dauert einige Minuten) …"
rm -f "$STAMP"
CFLAGS="$SPRECHWERK_ENGINE_CFLAGS" CXXFLAGS="$SPRECHWERK_ENGINE_CFLAGS" npm_config_nodedir="$nodedir" \
    npm ci --no-audit --no-fund --loglevel=warn

if [ ! -f "$BINDING" ]; then
    say "FEHLER: Die Bindung $BINDING wurde nicht gebaut (sind g++, make und python3 installiert?)." >&2
    exit 1
fi
if ! node -e "require('smart-whisper')" >/dev/null 2>&1; then
    say "FEHLER: smart-whisper lässt sich nicht laden." >&2
    node -e "require('smart-whisper')" || true
    exit 1
fi
# Prove that the flags reached the compiler: node-gyp appends them to each command line.
if ! grep -q -- "$SPRECHWERK_ENGINE_CFLAGS" node_modules/smart-whisper/build/Release/.deps/Release/obj.target/smart-whisper/whisper.cpp/ggml/src/ggml.o.d 2>/dev/null; then
    say "WARNUNG: whisper.cpp wurde offenbar ohne '$SPRECHWERK_ENGINE_CFLAGS' übersetzt; die Engine wird langsam sein." >&2
fi
echo "$wanted" > "$STAMP"
say "fertig: smart-whisper für diesen Prozessor gebaut."
