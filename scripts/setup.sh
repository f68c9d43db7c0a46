#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; does nothing when all are there.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libtomlplusplus-dev libcli11-dev libpam0g-dev libcrypt-dev g++-mingw-w64-i686-posix procps passwd
          clang libclang-rt-14-dev)
# The Pacemaker tests: crm_resource, ocf-tester and the OCF DTD, xmllint, and the real clusters.
packages+=(pacemaker pacemaker-cli-utils corosync resource-agents crmsh libxml2-utils)
# The Debian packages: dpkg-shlibdeps and lintian.
packages+=(dpkg-dev lintian)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
