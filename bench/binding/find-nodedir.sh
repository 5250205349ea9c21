#!/bin/sh
# Prints the directory that holds the C headers of the running Node.js (the "nodedir" of
# node-gyp: <dir>/include/node/node_version.h). When none of the same version is installed, it
# prints nothing, says on stderr what it found where, and exits with code 1.
#
# node-gyp downloads the headers from nodejs.org when it is not told where they are. That fails
# offline (a packager's build chroot, a machine behind a firewall) and fetches code at build
# time, so the install always names a local copy. The headers must be those of the node that
# runs the binding: a binding built against another version's headers may not load.
#
# Looked for, in this order: the prefix of the running node (Node.js from NodeSource, nvm or a
# tarball ships its headers there), /usr (Debian's nodejs with libnode-dev), /usr/local.
set -eu

version=$(node -p process.versions.node)
prefix=$(dirname "$(dirname "$(node -p process.execPath)")")

searched=""
for dir in "$prefix" /usr /usr/local; do
    case " $searched " in *" $dir "*) continue ;; esac
    searched="$searched $dir"
    header="$dir/include/node/node_version.h"
    if [ ! -f "$header" ]; then
        echo "  $dir/include/node: keine Header" >&2
        continue
    fi
    found=$(awk '$1 == "#define" && $2 == "NODE_MAJOR_VERSION" { a = $3 }
                 $1 == "#define" && $2 == "NODE_MINOR_VERSION" { b = $3 }
                 $1 == "#define" && $2 == "NODE_PATCH_VERSION" { c = $3 }
                 END { print a "." b "." c }' "$header")
    if [ "$found" = "$version" ]; then
        echo "$dir"
        exit 0
    fi
    echo "  $dir/include/node: Header von Node.js $found" >&2
done
exit 1
