#!/usr/bin/env bash
# Builds the Debian packages from a build tree with cpack and checks what
# dpkg-deb sees in them: control fields, files, modes and maintainer scripts.
# Where the tools are installed it also runs Debian's package checker
# (lintian) on both packages and systemd's analyser on both units, and
# compares the manual pages with what help2man makes of the programs' -h
# text; each fails the test on an error.
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log" >&2
  exit 1
}
version=$(sed -nE 's/^set\(CPACK_PACKAGE_VERSION "([^"]*)"\)/\1/p' "$build/CPackConfig.cmake")
# A cross-build names its architecture in the CPack configuration.
arch=$(sed -nE 's/^set\(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "([^"]*)"\)/\1/p' "$build/CPackConfig.cmake")
[ -n "$arch" ] || arch=$(dpkg --print-architecture)
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_field() {  # deb field value
  local got
  got=$(dpkg-deb -f "$1" "$2")
  [ "$got" = "$3" ] || fail "$(basename "$1") $2: '$got', want '$3'"
}
# The line of `dpkg-deb -c` for one path: mode, owner and path.
entry() { dpkg-deb -c "$1" | awk -v p="$2" '$6 == p { print $1, $2 }'; }

for program in korvo-agent korvo-cluster-host; do
  deb="$out/${program}_${version}_${arch}.deb"
  [ -f "$deb" ] || { fail "no $deb (have: $(ls "$out"))"; continue; }
  expect_field "$deb" Package "$program"
  expect_field "$deb" Version "$version"
  expect_field "$deb" Architecture "$arch"
  expect_field "$deb" Section admin
  grep -q 'libc6' <<<"$(dpkg-deb -f "$deb" Depends)" || fail "$program: Depends lacks libc6"
  grep -q 'Korvo Cluster' <<<"$(dpkg-deb -f "$deb" Description)" || fail "$program: no description"

  [ "$(entry "$deb" "./usr/bin/$program")" = "-rwxr-xr-x root/root" ] ||
    fail "$program: /usr/bin/$program is '$(entry "$deb" "./usr/bin/$program")'"
  [ "$(entry "$deb" "./usr/lib/systemd/system/$program.service")" = "-rw-r--r-- root/root" ] ||
    fail "$program: no unit"
  [ "$(entry "$deb" "./etc/default/$program")" = "-rw------- root/root" ] ||
    fail "$program: /etc/default/$program is '$(entry "$deb" "./etc/default/$program")'"
  for doc in "man/man8/$program.8.gz" "doc/$program/copyright" "doc/$program/changelog.gz" \
    "lintian/overrides/$program"; do
    [ "$(entry "$deb" "./usr/share/$doc")" = "-rw-r--r-- root/root" ] ||
      fail "$program: /usr/share/$doc is '$(entry "$deb" "./usr/share/$doc")'"
  done
  if grep -q '^\./usr/local' <<<"$(dpkg-deb -c "$deb" | awk '{ print $6 }')"; then
    fail "$program: files under /usr/local"
  fi

  control="$out/control-$program"
  dpkg-deb -e "$deb" "$control"
  [ "$(cat "$control/conffiles")" = "/etc/default/$program" ] || fail "$program: conffiles"
  for script in postinst prerm postrm; do
    [ -x "$control/$script" ] || fail "$program: no executable $script"
  done
  # Installing starts nothing; only an upgrade restarts a running service.
  if grep -Eq 'systemctl +(start|enable|restart|reload-or-restart)' "$control/postinst"; then
    fail "$program: postinst starts the service"
  fi

  files="$out/files-$program"
  dpkg-deb -x "$deb" "$files"
  if grep -q '\.symtab' <<<"$(readelf -S "$files/usr/bin/$program")"; then
    fail "$program: binary not stripped"
  fi
  unit=$files/usr/lib/systemd/system/$program.service
  grep -q "^ExecStart=/usr/bin/$program " "$unit" || fail "$program: unit does not start /usr/bin/$program"
  zcat "$files/usr/share/man/man8/$program.8.gz" | grep -q "^\.TH ${program^^} " ||
    fail "$program: the manual page has no title"

  if command -v lintian >/dev/null; then
    # Warnings count as errors here: each one left is fixed or explained in
    # packaging/debian/$program/lintian-overrides.
    if ! lintian --allow-root --fail-on error,warning "$deb" >"$out/lintian-$program.log" 2>&1; then
      fail "$program: lintian: $(cat "$out/lintian-$program.log")"
    fi
  else
    echo "lintian not installed: $program not checked by it"
  fi

  if command -v systemd-analyze >/dev/null; then
    # The unit is valid in a tree that holds the package and this machine's
    # own units (the targets it names); systemd 252 does not know the two
    # back-off keys of systemd 254 and says so, which is no error.
    vroot=$out/verify-$program
    mkdir -p "$vroot/usr/lib/systemd"
    cp -a "$(readlink -f /lib/systemd/system)" "$vroot/usr/lib/systemd/system"
    dpkg-deb -x "$deb" "$vroot"
    if ! systemd-analyze verify --root="$vroot" "/usr/lib/systemd/system/$program.service" \
      >"$out/verify-$program.log" 2>&1; then
      fail "$program: systemd-analyze verify: $(cat "$out/verify-$program.log")"
    fi
    # The exposure score is the one the unit's comment states, or lower.
    stated=$(sed -nE 's/^# `systemd-analyze security --offline=true` \(systemd [0-9]+\): ([0-9.]+) .*/\1/p' \
      "$root/packaging/systemd/$program.service")
    score=$(systemd-analyze security --offline=true --no-pager "$unit" 2>/dev/null |
      sed -nE 's/.*Overall exposure level for .*: ([0-9.]+) .*/\1/p')
    if [ -z "$stated" ] || [ -z "$score" ] ||
      [ "$(awk -v a="$score" -v b="$stated" 'BEGIN { print (a <= b) }')" != 1 ]; then
      fail "$program: exposure score '$score', the unit states '$stated'"
    fi
  else
    echo "systemd-analyze not installed: $program.service not checked by it"
  fi
done

if ! "$build/bin/korvo-agent" --version >/dev/null 2>&1; then
  echo "the programs do not run on this machine: manual pages not compared with -h"
elif command -v help2man >/dev/null; then
  mkdir "$out/man"
  "$root/scripts/manpages" "$build/bin" "$out/man"
  for program in korvo-agent korvo-cluster-host korvo-controller-runtime; do
    cmp -s "$out/man/$program.8" "$root/packaging/man/$program.8" ||
      fail "packaging/man/$program.8 differs from the -h text: run scripts/manpages"
  done
else
  echo "help2man not installed: manual pages not compared with -h"
fi
[ "$failures" -eq 0 ] && echo "packages ok: $(cd "$out" && ls ./*.deb | tr '\n' ' ')"
exit "$failures"
