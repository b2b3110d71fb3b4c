#!/usr/bin/env bash
# Our SSH tunnel against OpenSSH's `ssh -N -L`, both through the same sshd that offers exactly one
# cipher, so both sides use it. Per cipher, in interleaved runs: one large download, parallel
# downloads, and many small sequential HTTP requests (GET /healthz of the standalone test
# server, one connection each). Prints medians, ratios (OpenSSH time / our time: above 1.0 we
# are faster) and the CPU time each tunnel process spent. A jump-host row then downloads through
# two hops (the same sshd as jump host and as target): our tunnel with a jump host against
# `ssh -J ... -L`, with the same cipher on both hops (JUMP=0 leaves it out). Its ssh CPU figure
# counts the ssh holding the forward, not the second ssh that -J starts for the jump host.
#
# usage: bench/tunnel.sh [BUILD_DIR]                 default BUILD_DIR: build/release
#        RUNS=5 BULK_MIB=256 PAR=16 PAR_MIB=16 HTTP_RUNS=1 HTTP_COUNT=1000 bench/tunnel.sh ...
# A run of 1000 requests through `ssh -N -L` takes about 90 s (OpenSSH leaves Nagle's algorithm on
# for connections without a terminal), hence one HTTP run per side by default; its per-request
# median comes from all 1000 requests.
#        CIPHERS="chacha20-poly1305@openssh.com aes128-gcm@openssh.com" bench/tunnel.sh ...
# Needs the targets orvanta-test-server and bench_tunnel built in BUILD_DIR, OpenSSH's sshd and
# ssh. Loopback only; every process it starts is ended on exit.
#
# What bounds the bulk rows: the system's libssh (0.10) takes the connection in with one poll() and
# one 4 KiB recv() per call, about 131,000 system calls per 256 MiB received, which is nearly all of
# our tunnel's CPU time where system calls are dear (a paravirtualised VM); the pump's own calls are
# a few per 250 KiB. scripts/build-libssh builds the same libssh with a larger read buffer; a build
# configured with -DORVANTA_LIBSSH_PREFIX uses it (the first line printed says which libssh the
# tunnel runs with). Measure with `strace -c -f -p PID` and `perf record -g -p PID` on the process
# of `bench_tunnel tunnel` during a bulk run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
runs=${RUNS:-5}
http_runs=${HTTP_RUNS:-1}
bulk_mib=${BULK_MIB:-256}
par=${PAR:-16}
par_mib=${PAR_MIB:-16}
http_count=${HTTP_COUNT:-1000}
ciphers=${CIPHERS:-"chacha20-poly1305@openssh.com aes128-gcm@openssh.com"}
jump=${JUMP:-1}

server_bin=$build/tests/fixtures/orvanta-test-server
bench_bin=$build/bench/bench_tunnel
for f in "$server_bin" "$bench_bin"; do
  [ -x "$f" ] || { echo "tunnel: $f is missing: build orvanta-test-server and bench_tunnel" >&2; exit 1; }
done
command -v ssh >/dev/null || { echo "tunnel: ssh is missing" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# wait_for CHECK...: retries the check for up to 30 seconds.
wait_for() {
  for _ in $(seq 300); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

: >"$tmp/server.out"
"$server_bin" --port 0 >"$tmp/server.out" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_for grep -q '^listening on ' "$tmp/server.out" || { echo "tunnel: the test server did not start" >&2; exit 1; }
server_port=$(sed -n 's/^listening on http:\/\/127\.0\.0\.1://p' "$tmp/server.out")

# measure ROW SIDE PID CMD...: one run; appends "ms cpu_ms" to $tmp/ROW.SIDE.
measure() {
  local row=$1 side=$2 pid=$3
  shift 3
  local c0 c1 out ms
  c0=$(cpu_ticks "$pid")
  out=$("$@")
  c1=$(cpu_ticks "$pid")
  ms=$(sed -n 's/^ms=\([0-9.]*\).*/\1/p' <<<"$out")
  echo "$ms $(((c1 - c0) * 1000 / $(getconf CLK_TCK)))" >>"$tmp/$row.$side"
  [ "$row" = http ] && sed -n 's/.*p50_us=\([0-9.]*\) p99_us=\([0-9.]*\).*/\1 \2/p' <<<"$out" >>"$tmp/$row.$side.lat"
  return 0
}

median() {
  awk -v c="$2" '{print $c}' "$1" | sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'
}

report_row() {
  local key=$1 label=$2 mib=$3
  local ow tw oc tc
  ow=$(median "$tmp/$key.ours" 1); tw=$(median "$tmp/$key.openssh" 1)
  oc=$(median "$tmp/$key.ours" 2); tc=$(median "$tmp/$key.openssh" 2)
  awk -v label="$label" -v mib="$mib" -v ow="$ow" -v tw="$tw" -v oc="$oc" -v tc="$tc" 'BEGIN {
    if (mib > 0) {
      printf "    %-34s ours %8.1f ms %7.1f MiB/s | ssh -L %8.1f ms %7.1f MiB/s | ratio %5.2f | cpu ms ours %6d ssh %6d\n",
        label, ow, mib / (ow / 1000), tw, mib / (tw / 1000), tw / ow, oc, tc
    } else {
      printf "    %-34s ours %8.1f ms %17s | ssh -L %8.1f ms %17s | ratio %5.2f | cpu ms ours %6d ssh %6d\n",
        label, ow, "", tw, "", tw / ow, oc, tc
    }
  }'
}

echo "tunnel: libssh $(ldd "$bench_bin" | awk '/libssh\.so/ {print $3; exit}')"
echo "tunnel: $runs interleaved transfer runs and $http_runs HTTP runs per side, medians; ratio = ssh -L time / our time"
for cipher in $ciphers; do
  dir=$tmp/${cipher%%@*}
  mkdir -p "$dir"
  "$bench_bin" env "$dir" "$cipher" >"$dir/env.out" 2>&1 &
  env_pid=$!
  pids+=("$env_pid")
  wait_for test -f "$dir/env" || { echo "tunnel: sshd did not start: $(cat "$dir/env.out")" >&2; exit 1; }
  # shellcheck disable=SC1091
  source "$dir/env"
  mapfile -t ports < <("$bench_bin" ports 6)

  "$bench_bin" tunnel "$dir" "${ports[0]}" "$SOURCE_PORT" >"$dir/ours1.out" 2>&1 &
  ours_bulk=$!
  pids+=("$ours_bulk")
  "$bench_bin" tunnel "$dir" "${ports[1]}" "$server_port" >"$dir/ours2.out" 2>&1 &
  ours_http=$!
  pids+=("$ours_http")
  ssh_opts=(-F /dev/null -N -o BatchMode=yes -o IdentitiesOnly=yes -i "$dir/id_ed25519"
    -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$dir/known_hosts" -o GlobalKnownHostsFile=/dev/null
    -o Ciphers="$cipher" -o ExitOnForwardFailure=yes -o ControlMaster=no -p "$SSH_PORT")
  ssh "${ssh_opts[@]}" -L "127.0.0.1:${ports[2]}:127.0.0.1:$SOURCE_PORT" "$SSH_USER@127.0.0.1" 2>"$dir/ssh1.err" &
  ssh_bulk=$!
  pids+=("$ssh_bulk")
  ssh "${ssh_opts[@]}" -L "127.0.0.1:${ports[3]}:127.0.0.1:$server_port" "$SSH_USER@127.0.0.1" 2>"$dir/ssh2.err" &
  ssh_http=$!
  pids+=("$ssh_http")
  wait_for grep -q '^ready' "$dir/ours1.out" || { echo "tunnel: $(cat "$dir/ours1.out")" >&2; exit 1; }
  wait_for grep -q '^ready' "$dir/ours2.out" || { echo "tunnel: $(cat "$dir/ours2.out")" >&2; exit 1; }
  wait_for answers "${ports[2]}" || { echo "tunnel: ssh -L: $(cat "$dir/ssh1.err")" >&2; exit 1; }
  wait_for answers "${ports[3]}" || { echo "tunnel: ssh -L: $(cat "$dir/ssh2.err")" >&2; exit 1; }

  rm -f "$tmp"/bulk.* "$tmp"/par.* "$tmp"/http.*
  # Alternate which side goes first, so a drift in the machine's load hits both alike.
  for i in $(seq "$runs"); do
    if [ $((i % 2)) -eq 1 ]; then sides="ours openssh"; else sides="openssh ours"; fi
    for side in $sides; do
      if [ "$side" = ours ]; then bp=${ports[0]} bpid=$ours_bulk; else bp=${ports[2]} bpid=$ssh_bulk; fi
      measure bulk "$side" "$bpid" "$bench_bin" bulk "$bp" "$bulk_mib"
      measure par "$side" "$bpid" "$bench_bin" parallel "$bp" "$par" "$par_mib"
    done
  done
  for i in $(seq "$http_runs"); do
    if [ $((i % 2)) -eq 1 ]; then sides="ours openssh"; else sides="openssh ours"; fi
    for side in $sides; do
      if [ "$side" = ours ]; then hp=${ports[1]} hpid=$ours_http; else hp=${ports[3]} hpid=$ssh_http; fi
      measure http "$side" "$hpid" "$bench_bin" http "$hp" "$http_count"
    done
  done

  echo "  $cipher"
  report_row bulk "1 x $bulk_mib MiB download" "$bulk_mib"
  report_row par "$par x $par_mib MiB parallel downloads" "$((par * par_mib))"
  if [ "$http_runs" -gt 0 ]; then
    report_row http "$http_count sequential GET /healthz" 0
    printf "    %-34s ours p50 %6.0f us p99 %6.0f us | ssh -L p50 %6.0f us p99 %6.0f us\n" "  per request" \
      "$(median "$tmp/http.ours.lat" 1)" "$(median "$tmp/http.ours.lat" 2)" \
      "$(median "$tmp/http.openssh.lat" 1)" "$(median "$tmp/http.openssh.lat" 2)"
  fi

  for p in "$ours_bulk" "$ours_http" "$ssh_bulk" "$ssh_http"; do kill "$p" 2>/dev/null || true; done
  for p in "$ours_bulk" "$ours_http" "$ssh_bulk" "$ssh_http"; do wait "$p" 2>/dev/null || true; done

  if [ "$jump" = 1 ]; then
    # ssh -J starts a second ssh for the jump host that reads only the configuration file, not
    # the command line's options: both hops get the same settings from this file. ssh refuses a
    # jump host with the target's own name, so the target is called localhost there.
    { cat "$dir/known_hosts"; sed 's/^\[127\.0\.0\.1\]/[localhost]/' "$dir/known_hosts"; } >"$dir/known_hosts_jump"
    cat >"$dir/ssh_config" <<CONF
Host *
  BatchMode yes
  IdentitiesOnly yes
  IdentityFile $dir/id_ed25519
  StrictHostKeyChecking yes
  UserKnownHostsFile $dir/known_hosts_jump
  GlobalKnownHostsFile /dev/null
  Ciphers $cipher
  ControlMaster no
CONF
    "$bench_bin" tunnel "$dir" "${ports[4]}" "$SOURCE_PORT" jump >"$dir/ours3.out" 2>&1 &
    ours_jump=$!
    pids+=("$ours_jump")
    ssh -F "$dir/ssh_config" -N -o ExitOnForwardFailure=yes -J "$SSH_USER@127.0.0.1:$SSH_PORT" -p "$SSH_PORT" \
      -L "127.0.0.1:${ports[5]}:127.0.0.1:$SOURCE_PORT" "$SSH_USER@localhost" 2>"$dir/ssh3.err" &
    ssh_jump=$!
    pids+=("$ssh_jump")
    wait_for grep -q '^ready' "$dir/ours3.out" || { echo "tunnel: $(cat "$dir/ours3.out")" >&2; exit 1; }
    wait_for answers "${ports[5]}" || { echo "tunnel: ssh -J: $(cat "$dir/ssh3.err")" >&2; exit 1; }
    rm -f "$tmp"/jump.*
    for i in $(seq "$runs"); do
      if [ $((i % 2)) -eq 1 ]; then sides="ours openssh"; else sides="openssh ours"; fi
      for side in $sides; do
        if [ "$side" = ours ]; then jp=${ports[4]} jpid=$ours_jump; else jp=${ports[5]} jpid=$ssh_jump; fi
        measure jump "$side" "$jpid" "$bench_bin" bulk "$jp" "$bulk_mib"
      done
    done
    report_row jump "1 x $bulk_mib MiB through a jump host" "$bulk_mib"
    for p in "$ours_jump" "$ssh_jump"; do kill "$p" 2>/dev/null || true; done
    for p in "$ours_jump" "$ssh_jump"; do wait "$p" 2>/dev/null || true; done
  fi
  kill "$env_pid" 2>/dev/null || true  # after the clients: it removes sshd and its account
  wait "$env_pid" 2>/dev/null || true
  pids=("$server_pid")  # ended ones are not signalled again
done
