#!/usr/bin/env bash
# Compiles the Windows-only sources (every *_windows.cpp in the tree, with
# the platform layer's shared quoting code) with the MinGW-w64 cross
# compiler, so they cannot rot while the build and the tests run on Linux.
# Syntax and types only: nothing is linked or run. Warnings count as errors.
set -euo pipefail
cd "$(dirname "$0")/.."

CXX="${KES_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "check-windows: $CXX not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

mapfile -t sources < <(find . \( -name .git -o -name 'build*' -o -name node_modules \) -prune -o \
  -type f -name '*_windows.cpp' -print | sed 's|^\./||' | sort)
if [ "${#sources[@]}" -eq 0 ]; then
  echo "check-windows: no *_windows.cpp files found" >&2
  exit 1
fi
sources+=(platform/cmdline.cpp platform/https_common.cpp)

# The version header and manifest the build generates from VERSION.
gen=$(mktemp -d)
trap 'rm -rf "$gen"' EXIT
cmake -DOUT="$gen" -P cmake/version.cmake

# The same warnings as the Linux build (CMakeLists.txt), as errors.
flags=(-std=c++23 -fsyntax-only -I. -I"$gen" -Wall -Wextra -Wpedantic -Wshadow -Wconversion
  -Wno-sign-conversion -Werror)

echo "check-windows: $CXX ${sources[*]}"
"$CXX" "${flags[@]}" "${sources[@]}"
# The executable's resources: manifest, icon and version block. The icon is
# made from ui/icon.svg as the Windows build makes it.
for size in 16 32 256; do rsvg-convert -w $size -h $size -o "$gen/icon-$size.png" ui/icon.svg; done
icotool -c -o "$gen/app.ico" "$gen/icon-16.png" "$gen/icon-32.png" --raw="$gen/icon-256.png"
RC="${KES_MINGW_WINDRES:-x86_64-w64-mingw32-windres}"
out="$gen/resources.o"
for rc in $(find . \( -name .git -o -name 'build*' -o -name node_modules \) -prune -o -type f -name '*_windows.rc' -print); do
  echo "check-windows: $RC $rc"
  "$RC" -I "$(dirname "$rc")" -I "$gen" "$rc" -O coff -o "$out"
done
echo "check-windows: ok"
