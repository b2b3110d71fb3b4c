#!/usr/bin/env bash
# A large file uploaded as a workspace and a large converted result downloaded to disk: our client
# against curl on the same endpoints of the standalone test server, in interleaved runs, and our
# client with a progress listener (as the program runs its transfers) against it without one.
# Prints the medians of wall time, throughput and peak memory (max RSS) and their ratios.
#
# usage: bench/upload_download.sh [BUILD_DIR]          default BUILD_DIR: build/release
#        RUNS=3 SIZE_MIB=1024 bench/upload_download.sh ...
# Needs the targets orvanta-test-server and bench_upload_download built in BUILD_DIR.
#
# Disk: the source file, the server's copy and its converted output, and one download at a time
# (about 4 x SIZE_MIB, plus one more while a download replaces the previous one). The server is
# restarted for every upload so that its copies do not pile up; everything is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
runs=${RUNS:-3}
size_mib=${SIZE_MIB:-1024}

server_bin=$build/tests/fixtures/orvanta-test-server
bench_bin=$build/bench/bench_upload_download
for f in "$server_bin" "$bench_bin"; do
  [ -x "$f" ] || { echo "upload_download: $f is missing: build orvanta-test-server and bench_upload_download" >&2; exit 1; }
done
for t in curl /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "upload_download: $t is missing: run scripts/bootstrap" >&2; exit 1; }
done

tmp=$(mktemp -d)
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() {
  stop_server
  rm -rf "$tmp"
}
trap cleanup EXIT

# start_server: a fresh server whose files live under $tmp/srv; sets $url.
start_server() {
  stop_server
  mkdir -p "$tmp/srv"
  : >"$tmp/server.out"
  TMPDIR="$tmp/srv" "$server_bin" --port 0 >"$tmp/server.out" 2>&1 &
  server_pid=$!
  url=""
  for _ in $(seq 100); do
    url=$(sed -n 's/^listening on //p' "$tmp/server.out")
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "upload_download: the test server did not start: $(cat "$tmp/server.out")" >&2; exit 1; }
}

src=$tmp/source.bin
dd if=/dev/urandom of="$src" bs=1M count="$size_mib" status=none
bytes=$(stat -c %s "$src")

# curl reads the token header from a private file, never from its command line.
(umask 077 && "$bench_bin" --curl-config >"$tmp/curl.cfg")

# run NAME CMD...: runs once under /usr/bin/time; appends "wall_us rss_kib" to $tmp/NAME.
run() {
  local name=$1
  shift
  local t0 t1 rss
  t0=$(date +%s%N)
  /usr/bin/time -v -o "$tmp/time.txt" "$@" >"$tmp/out.$name"
  t1=$(date +%s%N)
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$tmp/time.txt")
  echo "$(((t1 - t0) / 1000)) $rss" >>"$tmp/$name"
}

upload_ours() { start_server; run up_client "$bench_bin" upload "$url" "$src"; }
upload_listened() { start_server; run up_listen "$bench_bin" upload "$url" "$src" --listener; }
upload_curl() {
  start_server
  run up_curl curl -sS -f --max-time 900 -K "$tmp/curl.cfg" -F "file=@$src;type=application/octet-stream" \
    -o /dev/null "$url/api/v1/workspaces"
}
for i in $(seq "$runs"); do
  if [ $((i % 2)) -eq 1 ]; then upload_ours; upload_listened; upload_curl; else upload_curl; upload_listened; upload_ours; fi
done
got=$(sed -n 's/.*bytes=\([0-9]*\).*/\1/p' "$tmp/out.up_client")
[ "$got" = "$bytes" ] || { echo "upload_download: the server stored $got of $bytes bytes" >&2; exit 1; }

# One workspace converted once; its output is then downloaded again and again.
start_server
"$bench_bin" upload "$url" "$src" >"$tmp/ws.out"
id=$(sed -n 's/^id=\([^ ]*\).*/\1/p' "$tmp/ws.out")
"$bench_bin" convert "$url" "$id" >/dev/null
rm -f "$src"  # the server's copies are enough from here on

dl=$tmp/download.gpkg
download_ours() { run dl_client "$bench_bin" download "$url" "$id" "$dl"; }
# Our client flushes the file to disk before it reports it saved, so curl's run ends with an fsync
# of its file too (coreutils' sync with a file name): both sides deliver the same durability.
download_listened() { run dl_listen "$bench_bin" download "$url" "$id" "$dl" --listener; rm -f "$dl"; }
download_curl() {
  run dl_curl bash -c 'curl "$@" && sync "$0"' "$dl" -sS -f --max-time 900 -K "$tmp/curl.cfg" \
    -H "Accept: application/octet-stream" -o "$dl" "$url/api/v1/workspaces/$id/download"
}
for i in $(seq "$runs"); do
  download_listened
  if [ $((i % 2)) -eq 1 ]; then download_ours; rm -f "$dl"; download_curl; else download_curl; rm -f "$dl"; download_ours; fi
  if [ "$i" -eq 1 ]; then
    cmp -s "$dl" "$(ls "$tmp"/srv/orvanta-test-server-*/"$id".output)" ||
      { echo "upload_download: the download differs from the server's file" >&2; exit 1; }
  fi
  rm -f "$dl"
done

median() {
  awk -v c="$2" '{print $c}' "$1" | sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'
}
report() {
  local label=$1 ours=$2 theirs=$3 reference=$4
  awk -v label="$label" -v ref="$reference" -v bytes="$bytes" \
    -v cw="$(median "$tmp/$ours" 1)" -v cr="$(median "$tmp/$ours" 2)" \
    -v uw="$(median "$tmp/$theirs" 1)" -v ur="$(median "$tmp/$theirs" 2)" 'BEGIN {
    mib = bytes / 1048576
    printf "  %s\n", label
    printf "    %-22s %9.2f s %9.1f MiB/s %10d KiB max RSS\n", "client", cw / 1e6, mib / (cw / 1e6), cr
    printf "    %-22s %9.2f s %9.1f MiB/s %10d KiB max RSS\n", ref, uw / 1e6, mib / (uw / 1e6), ur
    printf "    %-22s %11.2f %15.2f %14.2f\n", "ratio client / curl", cw / uw, uw / cw, cr / ur
  }'
}
echo "upload_download: $bytes-byte file, $runs interleaved runs each, medians (ratio columns: time, throughput, memory)"
report "upload (multipart, streamed from disk)" up_client up_curl "curl -F"
report "download of the converted output to disk" dl_client dl_curl "curl -o + fsync"

# The progress reporting: the same client with a listener against it without one (the goal: under
# 2% of throughput).
listener() {
  local label=$1 plain=$2 listened=$3
  awk -v label="$label" -v bytes="$bytes" -v pw="$(median "$tmp/$plain" 1)" -v lw="$(median "$tmp/$listened" 1)" 'BEGIN {
    mib = bytes / 1048576
    printf "  %s\n", label
    printf "    %-22s %9.1f MiB/s without, %9.1f MiB/s with a listener: %+.2f%% throughput\n", "client", mib / (pw / 1e6), mib / (lw / 1e6), (pw / lw - 1) * 100
  }'
}
listener "upload with progress reporting" up_client up_listen
listener "download with progress reporting" dl_client dl_listen
