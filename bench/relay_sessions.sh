#!/bin/sh
# Installs nginx from the Debian packages when it is missing, then runs the
# relay session benchmark:
#   bench/relay_sessions.sh BUILD_DIR [SESSIONS] [SHAPES] [BIN_DIR]
# SHAPES: comma-separated plain, mtls, tls (default all three); BIN_DIR:
# where korvo-cluster-host is taken from (default BUILD_DIR/bin), so that
# the relay of another build can be measured with the same benchmark.
set -eu
build=${1:-build}
sessions=${2:-9500}
shapes=${3:-plain,mtls,tls}
bin=${4:-$build/bin}
if [ ! -x /usr/sbin/nginx ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q nginx-light >/dev/null
fi
exec "$build/bench/relay_session_bench" "$bin" "$sessions" /usr/sbin/nginx "$shapes"
