#!/bin/sh
# Installs nginx from the Debian packages when it is missing, then runs the
# relay session benchmark: bench/relay_sessions.sh BUILD_DIR [SESSIONS]
set -eu
build=${1:-build}
sessions=${2:-9500}
if [ ! -x /usr/sbin/nginx ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q nginx-light >/dev/null
fi
exec "$build/bench/relay_session_bench" "$build/bin" "$sessions" /usr/sbin/nginx
