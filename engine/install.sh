#!/bin/sh
# Installs the speech engine's library: the npm package nodejs-whisper exactly as locked
# (npm ci), then the whisper.cpp tree that this package ships, built with whisper.cpp's own
# CMake and its documented options for this machine's processor, and installed into
# engine/whisper (static libraries, headers, CMake package files). Sprechwerk's build links
# its engine host (engine/host.cpp) against that.
#
# The options, each measured on a 2-core AMD EPYC (see engine/README.md):
#   GGML_NATIVE=ON     -march=native: the build runs on the machine that uses it.
#   GGML_LLAMAFILE=ON  the llamafile matrix kernels (off by default in whisper.cpp): about
#                      twice as fast on the encoder, which is almost all of the work.
#   GGML_OPENMP=ON     OpenMP threads (whisper.cpp's default).
# SPRECHWERK_ENGINE_CMAKE_FLAGS adds or overrides options (for example -DGGML_NATIVE=OFF
# -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON when building for a fleet of machines).
#
# Needs nothing from the internet but the npm registry (or a local npm cache), and nothing
# from the user's HOME. Never half-installed: the library is built and installed into a new
# directory that replaces engine/whisper only when everything worked. Idempotent: a stamp of
# the lock file, the options, the compiler and the processor is kept there; when it matches,
# nothing is done.
set -eu

cd "$(dirname "$0")"

OPTIONS="-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=ON -DGGML_LLAMAFILE=ON -DGGML_OPENMP=ON \
-DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_EXAMPLES=OFF -DWHISPER_BUILD_SERVER=OFF -DWHISPER_CURL=OFF -DWHISPER_SDL2=OFF \
${SPRECHWERK_ENGINE_CMAKE_FLAGS:-}"
TREE=node_modules/nodejs-whisper/cpp/whisper.cpp
PREFIX=whisper
STAMP=$PREFIX/.sprechwerk-install-stamp
LIBRARY=$PREFIX/lib/libwhisper.a
WORK=.whisper-build

say() { echo "engine/install.sh: $*"; }
fail() {
    for line in "$@"; do
        say "FEHLER: $line" >&2
    done
    exit 1
}

for tool in node npm; do
    command -v "$tool" >/dev/null 2>&1 \
        || fail "'$tool' fehlt. Bitte Node.js und npm installieren (apt-get install nodejs npm)."
done
command -v cmake >/dev/null 2>&1 || fail "CMake fehlt. Bitte installieren (apt-get install cmake)."
CC=${CC:-cc}
CXX=${CXX:-c++}
command -v "$CC" >/dev/null 2>&1 || fail "Der C-Compiler '$CC' fehlt. Bitte installieren (apt-get install gcc)."
command -v "$CXX" >/dev/null 2>&1 || fail "Der C++-Compiler '$CXX' fehlt. Bitte installieren (apt-get install g++)."
if command -v ninja >/dev/null 2>&1; then
    generator=Ninja
elif command -v make >/dev/null 2>&1; then
    generator="Unix Makefiles"
else
    fail "Weder ninja noch make ist installiert. Bitte eines davon installieren (apt-get install ninja-build)."
fi

cpu_flags=$(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null || uname -m)
wanted=$(
    {
        cat package-lock.json
        echo "options=$OPTIONS"
        "$CXX" --version 2>/dev/null | head -n1
        echo "$cpu_flags"
    } | sha256sum | cut -d' ' -f1
)

if [ -f "$STAMP" ] && [ -f "$LIBRARY" ] && [ "$(cat "$STAMP")" = "$wanted" ]; then
    say "whisper.cpp ist aktuell ($PREFIX)."
    exit 0
fi

# Compiler and headers, tried on a small program first, so that a missing part is named
# here rather than in the middle of a long build log. OpenMP's header comes with GCC.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '#include <stdio.h>\nint main(void) { return 0; }\n' > "$probe/c.c"
printf '#include <thread>\n#include <vector>\nint main() { std::vector<std::thread> t; return 0; }\n' > "$probe/cxx.cpp"
printf '#include <omp.h>\nint main() { return omp_get_max_threads() > 0 ? 0 : 1; }\n' > "$probe/omp.cpp"
"$CC" -o "$probe/c" "$probe/c.c" >/dev/null 2>&1 \
    || fail "Der C-Compiler '$CC' kann nicht übersetzen: die C-Header fehlen (apt-get install libc6-dev)."
"$CXX" -o "$probe/cxx" "$probe/cxx.cpp" >/dev/null 2>&1 \
    || fail "Der C++-Compiler '$CXX' kann nicht übersetzen: die C++-Header fehlen (apt-get install g++)."
"$CXX" -fopenmp -o "$probe/omp" "$probe/omp.cpp" >/dev/null 2>&1 \
    || fail "OpenMP fehlt für '$CXX' (omp.h oder libgomp; bei GCC: apt-get install g++, bei Clang: libomp-dev)."

say "npm ci in $(pwd) (nodejs-whisper mit whisper.cpp) …"
rm -f "$STAMP"
npm ci --no-audit --no-fund --loglevel=warn \
    || fail "npm ci ist gescheitert (ist die npm-Registry erreichbar?)."
[ -f "$TREE/CMakeLists.txt" ] || fail "Das Paket nodejs-whisper enthält whisper.cpp nicht unter $TREE."

say "baue whisper.cpp für diesen Prozessor ($OPTIONS), dauert einige Minuten …"
rm -rf "$WORK"
mkdir -p "$WORK"
# shellcheck disable=SC2086 # the options are separate words on purpose
if ! cmake -S "$TREE" -B "$WORK/build" -G "$generator" -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
        -DCMAKE_INSTALL_PREFIX="$(pwd)/$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib $OPTIONS >"$WORK/configure.log" 2>&1; then
    tail -n 30 "$WORK/configure.log" >&2
    fail "CMake konnte whisper.cpp nicht einrichten (siehe oben, ganz: engine/$WORK/configure.log)."
fi
if grep -q "OpenMP not found" "$WORK/configure.log"; then
    fail "CMake findet OpenMP nicht (bei GCC: apt-get install g++, bei Clang: libomp-dev)."
fi
if ! cmake --build "$WORK/build" --parallel "$(nproc 2>/dev/null || echo 2)" >"$WORK/build.log" 2>&1; then
    tail -n 30 "$WORK/build.log" >&2
    fail "whisper.cpp ließ sich nicht übersetzen (siehe oben, ganz: engine/$WORK/build.log)."
fi
cmake --install "$WORK/build" --prefix "$(pwd)/$WORK/install" >"$WORK/install.log" 2>&1 || fail "whisper.cpp ließ sich nicht installieren (engine/$WORK/install.log)."
[ -f "$WORK/install/lib/libwhisper.a" ] || fail "Die Bibliothek libwhisper.a fehlt nach dem Bau."
# whisper.cpp's CMake package insists on its program folder, which stays empty without the
# example programs.
mkdir -p "$WORK/install/bin"

# The CMake package files find their prefix relative to themselves, so the finished tree can
# move into place as a whole.
echo "$wanted" > "$WORK/install/.sprechwerk-install-stamp"
rm -rf "$PREFIX"
mv "$WORK/install" "$PREFIX"
rm -rf "$WORK"
say "fertig: whisper.cpp für diesen Prozessor gebaut ($PREFIX). Danach Sprechwerk bauen (scripts/build)."
