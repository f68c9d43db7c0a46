#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; does nothing when all are there.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libtomlplusplus-dev libcli11-dev libpam0g-dev libcrypt-dev g++-mingw-w64-i686-posix procps passwd
          clang)
# The Pacemaker tests: crm_resource, ocf-tester and ocft, crmsh and pcs (and its OCF 1.1 schema),
# xmllint, and the real clusters.
packages+=(pacemaker pacemaker-cli-utils corosync resource-agents crmsh pcs libxml2-utils)
# The Debian packages: dpkg-shlibdeps and lintian.
packages+=(dpkg-dev lintian)
# The plot of the process check's benchmark (bench/plot_process_check.sh).
packages+=(gnuplot-nox)

# Installs those of the named packages that are not installed yet.
ensure() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The tests of Win32 behaviour under Wine: GoogleTest's sources for the mingw build, and Wine
# with its 32-bit part (architecture i386).
packages+=(googletest wine wine64)
if [ "$(id -u)" -eq 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi

ensure "${packages[@]}"
ensure wine32:i386
# The fuzzers link clang's sanitizer and libFuzzer runtimes, packaged per clang major version:
# the one that matches the clang installed.
clang_major="$(clang -dumpversion | cut -d. -f1)"
if ! [[ "$clang_major" =~ ^[0-9]+$ ]]; then
  echo "setup: cannot tell the version of the installed clang (clang -dumpversion: '$clang_major')" >&2
  exit 1
fi
ensure "libclang-rt-${clang_major}-dev"
