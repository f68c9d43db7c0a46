#!/usr/bin/env bash
# The Debian packages end to end: builds them (cpack), checks them with lintian, installs them into
# this machine with apt-get, runs the installed kivoagent (demo, Pacemaker's view of the OCF agent),
# and checks what remove, reinstall, upgrade and purge do with the configuration. Needs root;
# exits 77 (skipped) without it. One run at a time (a lock); the packages are purged on every path.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
jobs="${KIVO_JOBS:-6}"

if [ "$(id -u)" -ne 0 ]; then
  echo "package test: skipped: installing packages needs root"
  exit 77
fi

fail() {
  echo "package test: FAILED: $*" >&2
  exit 1
}
step() { echo "package test: $*"; }

# Two runs (two worktrees, say) install into the same machine: the second waits for the first.
mkdir -p /run/lock
exec 9>/run/lock/kivoagent-package-test.lock
flock -w 3600 9 || fail "another package test held the lock for an hour"

installed_status() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true; }
for p in kivoagent kivoagent-mqsim; do
  case "$(installed_status "$p")" in
    "" | not-installed) ;;
    *) fail "$p is already on this machine ($(installed_status "$p")); it is not this test's to remove" ;;
  esac
done

export DEBIAN_FRONTEND=noninteractive
apt_quiet=(-y -q -o Dpkg::Use-Pty=0)
work="$(mktemp -d /tmp/kivoagent-package-test.XXXXXX)"
cleanup() {
  apt-get purge "${apt_quiet[@]}" kivoagent kivoagent-mqsim >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

step "building the packages"
cmake --preset package >/dev/null
cmake --build --preset package -j "$jobs" >/dev/null
rm -f build/package/*.deb
cpack --preset package >/dev/null
shopt -s nullglob
main_debs=(build/package/kivoagent_*_amd64.deb)
sim_debs=(build/package/kivoagent-mqsim_*_amd64.deb)
[ ${#main_debs[@]} -eq 1 ] && [ ${#sim_debs[@]} -eq 1 ] || fail "expected one kivoagent and one kivoagent-mqsim package"
main_deb="$source_dir/${main_debs[0]}"
sim_deb="$source_dir/${sim_debs[0]}"
version="$(dpkg-deb -f "$main_deb" Version)"

step "checking the packages' contents"
contents="$(dpkg-deb -c "$main_deb")"
for path in ./usr/bin/kivoagent ./usr/lib/kivoagent/libwebspheremq.so ./usr/lib/kivoagent/libkivoagfw.so \
            ./usr/lib/kivoagent/libkivoapi_mt.so ./usr/lib/kivoagent/libwinplat.so ./usr/lib/kivoagent/webspheremq.type.toml \
            ./usr/lib/ocf/resource.d/kivo/WebSphereMQ ./usr/lib/systemd/system/kivoagent.service \
            ./usr/share/man/man1/kivoagent.1.gz ./usr/share/kivoagent/agent.toml.sample ./etc/kivoagent/agent.toml \
            ./etc/logrotate.d/kivoagent; do
  grep -q " $path\$" <<<"$contents" || fail "kivoagent lacks $path"
done
grep -q " ./usr/lib/kivoagent/mqsim\$" <<<"$(dpkg-deb -c "$sim_deb")" || fail "kivoagent-mqsim lacks mqsim"
grep -q "mqsim" <<<"$contents" && fail "mqsim is in the kivoagent package"
grep -Eq '^-rw------- root/root .* \./etc/kivoagent/agent\.toml$' <<<"$contents" ||
  fail "agent.toml is not 0600 root:root in the package"
[ "$(dpkg-deb -f "$main_deb" Suggests)" = "pacemaker, corosync" ] || fail "Suggests: $(dpkg-deb -f "$main_deb" Suggests)"
grep -q 'libstdc++6' <<<"$(dpkg-deb -f "$main_deb" Depends)" || fail "no dependencies computed from the binaries"
# Every file under /etc is a conffile.
conffiles="$(dpkg-deb --ctrl-tarfile "$main_deb" | tar -xO ./conffiles)"
for path in $(sed -nE 's|^[-l]\S+ \S+ +[0-9]+ \S+ \S+ \.(/etc/\S+)$|\1|p' <<<"$contents"); do
  grep -qx "$path" <<<"$conffiles" || fail "$path is not a conffile"
done
grep -qx /etc/kivoagent/agent.toml <<<"$conffiles" || fail "agent.toml is not a conffile"

# The installed platform library cannot be made to fail on purpose: none of the test controls of
# winplat/testing.h is among its exported symbols.
controls="$(sed -nE 's/^WINPLAT_TESTING_API [^(]*[ *]([A-Za-z0-9_]+)\(.*/\1/p' platform/include/winplat/testing.h)"
[ -n "$controls" ] || fail "no test controls found in platform/include/winplat/testing.h"
unpacked="$(mktemp -d)"
dpkg-deb -x "$main_deb" "$unpacked"
exported="$(nm -D --defined-only "$unpacked/usr/lib/kivoagent/libwinplat.so" | awk '{print $NF}')"
rm -rf "$unpacked"
grep -q '^GetTickCount64$' <<<"$exported" || fail "libwinplat.so exports no platform calls (nm -D)"
for control in $controls; do
  grep -qx "$control" <<<"$exported" && fail "the installed libwinplat.so exports the test control $control"
done

step "lintian"
lintian_out="$(lintian --display-level '>=warning' "$main_deb" "$sim_deb" 2>&1 | grep -E '^[EW]: ' || true)"
grep '^E: ' <<<"$lintian_out" && fail "lintian reports errors"
# Every warning left is explained in the README, by its tag name.
for tag in $(sed -nE 's/^W: [^:]+: ([a-z0-9-]+).*/\1/p' <<<"$lintian_out" | sort -u); do
  grep -q "\`$tag\`" README.md || fail "lintian warning $tag is not explained in README.md"
done

step "apt-get install"
apt-get install "${apt_quiet[@]}" "$main_deb" "$sim_deb" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "apt-get install"; }
[ "$(stat -c '%a %U %G' /etc/kivoagent/agent.toml)" = "600 root root" ] ||
  fail "installed agent.toml is $(stat -c '%a %U %G' /etc/kivoagent/agent.toml)"
[ -f /usr/lib/systemd/system/kivoagent.service ] || fail "the systemd unit is not installed"
[ ! -e /etc/systemd/system/multi-user.target.wants/kivoagent.service ] || fail "the systemd unit was enabled"
for exe in /proc/[0-9]*/exe; do
  [ "$(readlink "$exe" 2>/dev/null)" = /usr/bin/kivoagent ] && fail "kivoagent was started by the install"
done
# The private libraries are found through the programs' run path, not the system's library path.
# (grep reads a captured copy: stopping a pipe early would fail the pipeline under pipefail)
grep -Eq '=> /usr/(bin/\.\./)?lib/kivoagent/libkivoagfw\.so ' <<<"$(ldd /usr/bin/kivoagent)" ||
  fail "kivoagent does not load its libraries from /usr/lib/kivoagent"
grep -q kivoagent <<<"$(ldconfig -p)" && fail "the private libraries are on the system's library path"

step "kivoagent demo from the installed files"
(cd / && /usr/bin/kivoagent demo) >"$work/demo.log" 2>&1 || { tail -30 "$work/demo.log"; fail "kivoagent demo"; }
grep -q '^demo: PASSED' "$work/demo.log" || fail "the demo did not say it passed"

step "Pacemaker finds the installed OCF agent"
set +e
crm_output="$(cd / && crm_resource --force-check --class ocf --provider kivo --agent WebSphereMQ 2>&1)"
crm_rc=$?
set -e
# 64 with "not a known resource" is crm_resource's answer when no such agent is installed; the
# agent itself answers with an OCF code (without parameters: not configured, or not running).
if grep -q 'not a known resource' <<<"$crm_output" || [ "$crm_rc" -gt 7 ]; then
  fail "crm_resource did not run the agent (exit $crm_rc): $crm_output"
fi
step "  the agent answered $crm_rc"

step "an edited configuration survives reinstall, remove, install and upgrade"
echo "# edited by the administrator" >>/etc/kivoagent/agent.toml
edited="$(sha256sum </etc/kivoagent/agent.toml)"
kept() {
  [ -f /etc/kivoagent/agent.toml ] || fail "$1: agent.toml is gone"
  [ "$(sha256sum </etc/kivoagent/agent.toml)" = "$edited" ] || fail "$1: agent.toml was overwritten"
  [ "$(stat -c '%a %U %G' /etc/kivoagent/agent.toml)" = "600 root root" ] || fail "$1: agent.toml mode changed"
}
apt-get install "${apt_quiet[@]}" --reinstall "$main_deb" >>"$work/install.log" 2>&1 || fail "reinstall"
kept "reinstall"
apt-get remove "${apt_quiet[@]}" kivoagent kivoagent-mqsim >>"$work/install.log" 2>&1 || fail "apt-get remove"
[ ! -e /usr/bin/kivoagent ] || fail "remove left /usr/bin/kivoagent"
[ "$(installed_status kivoagent)" = config-files ] || fail "after remove kivoagent is $(installed_status kivoagent)"
kept "remove"
apt-get install "${apt_quiet[@]}" "$main_deb" >>"$work/install.log" 2>&1 || fail "install after remove"
kept "install after remove"
# A newer version whose shipped configuration changed: the administrator's copy stays, as dpkg keeps
# a locally changed conffile when told to keep old ones (what unattended upgrades do).
mkdir "$work/next"
dpkg-deb -R "$main_deb" "$work/next/root"
sed -i "s/^Version: .*/Version: ${version}+next/" "$work/next/root/DEBIAN/control"
echo "# a line the newer version adds" >>"$work/next/root/etc/kivoagent/agent.toml"
(cd "$work/next/root" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$work/next/root/DEBIAN/md5sums"
dpkg-deb --root-owner-group -b "$work/next/root" "$work/next/kivoagent_${version}+next_amd64.deb" >/dev/null
apt-get install "${apt_quiet[@]}" -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
  "$work/next/kivoagent_${version}+next_amd64.deb" >>"$work/install.log" 2>&1 || fail "upgrade"
[ "$(dpkg-query -W -f='${Version}' kivoagent)" = "${version}+next" ] || fail "the upgrade did not happen"
kept "upgrade"

step "apt-get purge"
apt-get purge "${apt_quiet[@]}" kivoagent >>"$work/install.log" 2>&1 || fail "apt-get purge"
[ ! -e /etc/kivoagent/agent.toml ] || fail "purge left /etc/kivoagent/agent.toml"
[ ! -e /etc/kivoagent ] || fail "purge left /etc/kivoagent"
case "$(installed_status kivoagent)" in "" | not-installed) ;; *) fail "kivoagent still $(installed_status kivoagent)" ;; esac

step "PASSED ($(basename "$main_deb"), $(basename "$sim_deb"))"
