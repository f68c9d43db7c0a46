#!/usr/bin/env bash
# Compiles every source file of lib/ and mq_win_src/ against the real Windows headers (32-bit
# mingw-w64, compile only), proving that they stay genuine Windows code; fails on any error or warning.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
compiler="${MINGW_CXX:-i686-w64-mingw32-g++-posix}"

if ! command -v "$compiler" >/dev/null 2>&1; then
  echo "check-windows-compile: $compiler not found (Debian package g++-mingw-w64-i686-posix)" >&2
  exit 2
fi

flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Wno-unused-parameter -Werror
       -I "$root/platform/include" -I "$root/framework/include" -I "$root/lib")

status=0
count=0
for dir in lib mq_win_src; do
  [ -d "$root/$dir" ] || continue
  while IFS= read -r -d '' source; do
    count=$((count + 1))
    if ! "$compiler" "${flags[@]}" -I "$root/$dir" "$source"; then
      echo "check-windows-compile: FAILED $source" >&2
      status=1
    fi
  done < <(find "$root/$dir" -name '*.cpp' -print0 | sort -z)
done

if [ "$count" -eq 0 ]; then
  echo "check-windows-compile: no source files found" >&2
  exit 1
fi
if [ "$status" -eq 0 ]; then
  echo "check-windows-compile: $count files compile as Windows code"
fi
exit "$status"
