#!/usr/bin/env bash
# Builds the Debian packages from a build tree with cpack and checks what
# dpkg-deb sees in them: control fields, files, modes and maintainer scripts.
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log" >&2
  exit 1
}
version=$(sed -nE 's/^set\(CPACK_PACKAGE_VERSION "([^"]*)"\)/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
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
  grep -q "^ExecStart=/usr/bin/$program " "$files/usr/lib/systemd/system/$program.service" ||
    fail "$program: unit does not start /usr/bin/$program"
done
[ "$failures" -eq 0 ] && echo "packages ok: $(cd "$out" && ls ./*.deb | tr '\n' ' ')"
exit "$failures"
