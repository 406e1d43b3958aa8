#!/usr/bin/env bash
# Builds the libraries the Windows executable links, from Debian's own source
# packages, into a folder of the build tree (default build/windows-deps):
#   include/httplib.h   cpp-httplib's single header (Debian's binary package
#                       ships it split against its own shared library)
#   json/include        nlohmann-json's headers, copied from the Debian package
#   re2/include, re2/lib/libre2.a   RE2 cross-compiled with MinGW-w64, its
#                       Unicode tables generated from Debian's unicode-data
# Done once: a stamp naming the source versions makes later runs return at
# once. Needs the deb-src lines that scripts/setup.sh enables.
set -euo pipefail
cd "$(dirname "$0")/.."

OUT="${1:-build/windows-deps}"
CXX="${KES_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
AR="${KES_MINGW_AR:-x86_64-w64-mingw32-ar}"

re2_version=$(apt-cache showsrc re2 2>/dev/null | sed -n 's/^Version: //p' | head -1)
httplib_version=$(apt-cache showsrc cpp-httplib 2>/dev/null | sed -n 's/^Version: //p' | head -1)
if [ -z "$re2_version" ] || [ -z "$httplib_version" ]; then
  echo "windows-deps: no source packages known to apt (run scripts/setup.sh, which enables deb-src)" >&2
  exit 2
fi
stamp="re2 $re2_version, cpp-httplib $httplib_version, $($CXX -dumpfullversion)"
if [ -f "$OUT/stamp" ] && [ "$(cat "$OUT/stamp")" = "$stamp" ] &&
   [ -f "$OUT/re2/lib/libre2.a" ] && [ -f "$OUT/include/httplib.h" ] &&
   [ -d "$OUT/json/include/nlohmann" ]; then
  exit 0
fi

echo "windows-deps: building $stamp into $OUT"
rm -rf "$OUT"
mkdir -p "$OUT/src" "$OUT/include" "$OUT/re2/include/re2" "$OUT/re2/lib"
OUT=$(cd "$OUT" && pwd)
(cd "$OUT/src" && apt-get source -qq re2 cpp-httplib >/dev/null 2>"$OUT/src/apt.log") || {
  cat "$OUT/src/apt.log" >&2
  exit 1
}

cp "$OUT"/src/cpp-httplib-*/httplib.h "$OUT/include/httplib.h"
# nlohmann-json as Debian ships it, in a folder of its own so the cross
# compiler never sees the rest of /usr/include.
mkdir -p "$OUT/json/include"
cp -r /usr/include/nlohmann "$OUT/json/include/"

re2src=$(echo "$OUT"/src/re2-*/)
# Debian's source leaves the generated tables out; its patch points the
# generators at /usr/share/unicode (the unicode-data package).
make -s -C "$re2src" REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_casefold.cc re2/unicode_groups.cc
make -s -C "$re2src" -j2 CXX="$CXX" AR="$AR" CXXFLAGS="-O2" obj/libre2.a
cp "$re2src/obj/libre2.a" "$OUT/re2/lib/"
cp "$re2src"/re2/{filtered_re2,re2,set,stringpiece}.h "$OUT/re2/include/re2/"
rm -rf "$OUT/src"
echo "$stamp" > "$OUT/stamp"
