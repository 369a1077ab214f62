#!/usr/bin/env bash
# The Debian package as a fresh machine would get it: built with cpack from
# this build tree, its contents and control data read with dpkg-deb, and its
# systemd units checked with systemd-analyze verify inside the unpacked tree.
# Exits 77 (skipped) when a tool is missing, saying which.
#
#   check_package.sh BUILD_DIR WORK_DIR VERSION
set -euo pipefail
build=$1 work=$2 version=$3
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

for tool in cpack dpkg-deb; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
rm -rf "$work"
mkdir -p "$work"
cpack -G DEB -B "$work" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made ${#debs[@]} packages"
deb=${debs[0]}

contents=$(dpkg-deb --contents "$deb")
for path in ./usr/sbin/ostrel-host ./usr/sbin/kelvad \
  ./usr/share/man/man8/ostrel-host.8 ./usr/share/man/man8/kelvad.8 \
  ./usr/lib/systemd/system/ostrel-host.service ./usr/lib/systemd/system/kelvad@.service \
  ./etc/default/ostrel-host ./usr/share/doc/ostrel/README.md ./usr/share/doc/ostrel/operating.md; do
  grep -q " $path\$" <<<"$contents" || fail "the package lacks $path"
done
info=$(dpkg-deb --info "$deb")
grep -q "^ Package: ostrel$" <<<"$info" || fail "package name: $info"
grep -q "^ Version: $version$" <<<"$info" || fail "version is not $version: $info"
grep -q "^ Depends: .*libc6" <<<"$info" || fail "no dependencies: $info"
for script in postinst prerm postrm conffiles; do grep -qE " $script( |$)" <<<"$info" || fail "no $script: $info"; done
echo "contents and control data: ok"

root=$work/root
dpkg-deb -x "$deb" "$root"
grep -qx "ExecStart=/usr/sbin/ostrel-host --device-dir /run/ostrel \$OSTREL_HOST_OPTIONS" \
  "$root/usr/lib/systemd/system/ostrel-host.service" || fail "ostrel-host.service does not start /usr/sbin/ostrel-host"
grep -qx 'ExecStart=/usr/sbin/kelvad ${KELVAD_IMAGE}' "$root/usr/lib/systemd/system/kelvad@.service" ||
  fail "kelvad@.service does not start /usr/sbin/kelvad"
# kelvad@ comes back with the host: bound to it, and wanted by it once enabled.
grep -qx 'BindsTo=ostrel-host.service' "$root/usr/lib/systemd/system/kelvad@.service" ||
  fail "kelvad@.service is not bound to the host"
grep -qx 'WantedBy=multi-user.target ostrel-host.service' "$root/usr/lib/systemd/system/kelvad@.service" ||
  fail "kelvad@.service is not wanted by the host"
grep -q '^\.TH "ostrel-host" "8"' "$root/usr/share/man/man8/ostrel-host.8" || fail "ostrel-host.8 is no man page"
grep -q '^\.TH "kelvad" "8"' "$root/usr/share/man/man8/kelvad.8" || fail "kelvad.8 is no man page"
"$root/usr/sbin/ostrel-host" --version | grep -qx "ostrel-host $version" || fail "the packaged ostrel-host's version"

command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (the package itself was checked)"
[ -d /lib/systemd/system ] || skip "no systemd units on this machine to verify against"
# The targets the units refer to come from this machine's systemd.
cp -rn /lib/systemd/system/. "$root/usr/lib/systemd/system/"
verify() { systemd-analyze verify --man=no --root="$root" "$@"; }
verify /usr/lib/systemd/system/ostrel-host.service /usr/lib/systemd/system/kelvad@disk0.service ||
  fail "systemd-analyze verify"
# The check can fail: the same unit naming a program that is not there does.
sed 's|^ExecStart=/usr/sbin/kelvad |ExecStart=/usr/sbin/kelvad-misspelt |' "$root/usr/lib/systemd/system/kelvad@.service" \
  >"$root/usr/lib/systemd/system/broken@.service"
if verify /usr/lib/systemd/system/broken@disk0.service >/dev/null 2>&1; then
  fail "systemd-analyze verify passed a unit whose program is missing"
fi
echo "systemd-analyze verify: ok"
