#!/usr/bin/env bash
# Resident memory, threads and CPU time of an idle korvo-agent connected to
# korvo-dev-manager with a 1 s heartbeat, sampled over a fixed window, next
# to the same figures for a `sleep` process as a baseline. With "tls" the
# Manager serves HTTPS and requires the agent's client certificate, as in a
# real fleet. The agent lets go of its start-up pages 30 s after it starts,
# so a window of less than that measures start-up.
# Usage: bench/agent_idle.sh [build-dir] [seconds] [plain|tls]
set -euo pipefail
build=${1:-build}
window=${2:-60}
mode=${3:-plain}
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

manager_tls=()
[ "$mode" = tls ] && manager_tls=(--tls --require-mtls)
"$build/bin/korvo-dev-manager" serve --listen 127.0.0.1:0 --data "$work/m" "${manager_tls[@]}" >"$work/m.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "dev manager listening" "$work/m.log" && break; sleep 0.1; done
url=$(grep "dev manager listening" "$work/m.log" | sed -E 's/.* url=([^ ]+).*/\1/')
agent_tls=()
if [ "$mode" = tls ]; then
  ca=$(grep "dev manager listening" "$work/m.log" | sed -E 's/.* ca=([^ ]+).*/\1/')
  agent_tls=(--tls-ca "$ca" --require-mtls)
fi
# The agent's environment is its systemd unit's: no SSL_CERT_FILE or
# SSL_CERT_DIR from the shell that runs this.
env -u SSL_CERT_FILE -u SSL_CERT_DIR HOME="$work" "$build/bin/korvo-agent" --allow-non-root --manager "$url" --token dev-token \
  --state "$work/a/agent.json" --heartbeat 1s "${agent_tls[@]}" >"$work/a.log" 2>&1 &
agent=$!
pids+=("$agent")
for _ in $(seq 100); do grep -q "agent connected" "$work/a.log" && break; sleep 0.1; done

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
start=$(ticks "$agent")
sleep "$window"
end=$(ticks "$agent")
rss=$(awk '/VmRSS/ {print $2}' "/proc/$agent/status")
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$agent/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$agent/status")
# Pages of the program and its libraries, and the agent's own memory.
file=$(awk '/RssFile/ {print $2}' "/proc/$agent/status")
anon=$(awk '/RssAnon/ {print $2}' "/proc/$agent/status")
# Shared pages divided among the processes that map them.
pss=$(awk '/^Pss:/ {print $2}' "/proc/$agent/smaps_rollup")
cpu=$(awk -v t=$((end - start)) -v hz="$hz" -v w="$window" 'BEGIN {printf "%.3f", 100 * t / hz / w}')
sleep 1000 & base=$!
pids+=("$base")
sleep 0.2
base_rss=$(awk '/VmRSS/ {print $2}' "/proc/$base/status")
echo "mode=$mode window_s=$window agent_threads=$threads agent_rss_kib=$rss agent_peak_rss_kib=$hwm rss_file_kib=$file rss_anon_kib=$anon pss_kib=$pss agent_cpu_percent=$cpu sleep_rss_kib=$base_rss rss_ratio=$(awk -v a="$rss" -v b="$base_rss" 'BEGIN {printf "%.1f", a / b}')"
