#!/bin/bash
# CPU per relayed idle message from the kernel's counters rather than the
# benchmark's own 30 s figure: relay_session_bench runs for each relay
# build in turn, and `perf stat` is attached to the relay (and, in the last
# build's run, to nginx's processes) for WINDOW seconds of the idle fleet,
# 2 s after the sessions are held. The fleet sends 19,000 messages in 30 s.
#
#   bench/relay_idle_cpu.sh BENCH_BIN "SHAPES" BIN_DIR...
#
# e.g. bench/relay_idle_cpu.sh build/bench/relay_session_bench "plain mtls" /tmp/before build/bin
set -u
bench=$1 shapes=$2
shift 2
window=${WINDOW:-24}
log=$(mktemp)
trap 'rm -f "$log"' EXIT

measure() {
  perf stat -e task-clock,context-switches,page-faults,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_recvfrom,syscalls:sys_enter_epoll_ctl \
    -p "$1" -- sleep "$window" 2>&1 |
    awk -v w="$window" '/task-clock/{t=$1} /context-switches/{c=$1} /page-faults/{f=$1} /epoll_wait/{e=$1} /recvfrom/{r=$1} /epoll_ctl/{x=$1}
      END {gsub(",", "", t); gsub(",", "", c); gsub(",", "", f); gsub(",", "", e);
           gsub(",", "", r); gsub(",", "", x); n = w * 19000 / 30;
           printf "%.1f us CPU per message; per message: %.2f wake-ups, %.2f epoll_wait, %.2f recvfrom, %.2f epoll_ctl, %.2f page faults\n",
                  t * 1000 / n, c / n, e / n, r / n, x / n, f / n}'
}

last=${!#}
for shape in $shapes; do
  for bin in "$@"; do
    # A process group of its own, so that the run and what it started end
    # together (a leftover child would hold the build lock).
    setsid flock /tmp/korvo-build.lock "$bench" "$bin" 9500 /usr/sbin/nginx "$shape" > "$log" 2>&1 &
    runner=$!
    until grep -q 'held' "$log"; do sleep 0.1; done
    sleep 2
    relay=$(pgrep -n -x korvo-cluster-h)
    echo "$shape relay $bin: $(measure "$relay")"
    if [ "$bin" = "$last" ]; then
      until [ "$(grep -c held "$log")" -ge 2 ]; do sleep 0.2; done
      sleep 2
      echo "$shape nginx: $(measure "$(pgrep -x nginx | paste -sd,)")"
    fi
    kill -TERM -- "-$runner" 2>/dev/null
    wait "$runner" 2>/dev/null
    sleep 1
  done
done
