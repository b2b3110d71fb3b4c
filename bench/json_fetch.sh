#!/usr/bin/env bash
# One large data-preview reply of the test server, fetched by our client and made into the text
# the page receives (as the program does), by curl alone, and by curl with node parsing it (what a
# page would do with the bytes), in interleaved runs. Prints the medians of wall time and peak
# memory and their ratios.
#
# usage: bench/json_fetch.sh [BUILD_DIR]      default BUILD_DIR: build/release
#        RUNS=9 MIB=31 bench/json_fetch.sh ...  runs of each side, reply size in MiB
# Needs the targets orvanta-test-server and bench_json_fetch built in BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
runs=${RUNS:-9}
mib=${MIB:-31}

server_bin=$build/tests/fixtures/orvanta-test-server
bench_bin=$build/bench/bench_json_fetch
for f in "$server_bin" "$bench_bin"; do
  [ -x "$f" ] || { echo "json_fetch: $f is missing: build orvanta-test-server and bench_json_fetch" >&2; exit 1; }
done
for t in curl /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "json_fetch: $t is missing: run scripts/bootstrap" >&2; exit 1; }
done

tmp=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

: >"$tmp/server.out"
"$server_bin" --port 0 >"$tmp/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$tmp/server.out" && break
  sleep 0.1
done
url=$(sed -n 's/^listening on //p' "$tmp/server.out")
[ -n "$url" ] || { echo "json_fetch: the test server did not start: $(cat "$tmp/server.out")" >&2; exit 1; }
path="/api/v1/bench/json?mib=$mib&shape=data-preview"

# curl reads the token header from a private file, never from its command line.
(umask 077 && "$bench_bin" --curl-config >"$tmp/curl.cfg")

client_cmd=("$bench_bin" "$url" "$path")
curl_cmd=(curl -sS -f --max-time 120 -K "$tmp/curl.cfg" -o /dev/null -w '%{size_download}\n' "$url$path")
cat >"$tmp/parse.js" <<'JS'
const chunks = [];
process.stdin.on('data', (d) => chunks.push(d)).on('end', () => JSON.parse(Buffer.concat(chunks).toString('utf8')));
JS
node_cmd=(sh -c 'curl -sS -f --max-time 120 -K "$1" "$2" | node "$3"' sh "$tmp/curl.cfg" "$url$path" "$tmp/parse.js")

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
  [ "$name" = client ] && cat "$tmp/out.client" >>"$tmp/client.inner"
  return 0
}

# Warm-up: the server makes the document on the first request; both sides see it once.
run warmclient "${client_cmd[@]}"
run warmcurl "${curl_cmd[@]}"
client_bytes=$(sed -n 's/.*bytes=\([0-9]*\).*/\1/p' "$tmp/out.warmclient")
curl_bytes=$(tail -1 "$tmp/out.warmcurl")
if [ -z "$client_bytes" ] || [ "$client_bytes" != "$curl_bytes" ]; then
  echo "json_fetch: the client received ${client_bytes:-nothing}, curl $curl_bytes bytes" >&2
  exit 1
fi

run warmnode "${node_cmd[@]}"
for i in $(seq "$runs"); do
  if [ $((i % 2)) -eq 1 ]; then
    run client "${client_cmd[@]}"
    run curl "${curl_cmd[@]}"
    run node "${node_cmd[@]}"
  else
    run node "${node_cmd[@]}"
    run curl "${curl_cmd[@]}"
    run client "${client_cmd[@]}"
  fi
done

# median FILE COLUMN
median() {
  awk -v c="$2" '{print $c}' "$1" | sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'
}
inner() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" "$tmp/client.inner" | sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

cw=$(median "$tmp/client" 1)
cr=$(median "$tmp/client" 2)
uw=$(median "$tmp/curl" 1)
ur=$(median "$tmp/curl" 2)
nw=$(median "$tmp/node" 1)
awk -v mib="$mib" -v runs="$runs" -v bytes="$curl_bytes" -v cw="$cw" -v cr="$cr" -v uw="$uw" -v ur="$ur" -v nw="$nw" \
  -v fetch="$(inner fetch_ms)" -v page="$(inner page_ms)" 'BEGIN {
  printf "json_fetch: %d-byte data-preview reply (mib=%s), %d interleaved runs each, medians\n", bytes, mib, runs
  printf "  %-28s %12s %16s\n", "", "wall", "max RSS"
  printf "  %-28s %9.1f ms %12d KiB\n", "client: fetch + page text", cw / 1000, cr
  printf "  %-28s %9.1f ms %12d KiB\n", "curl -o /dev/null", uw / 1000, ur
  printf "  %-28s %9.1f ms\n", "curl | node JSON.parse", nw / 1000
  printf "  %-28s %12.2f %16.2f\n", "ratio client / curl", cw / uw, cr / ur
  printf "  %-28s %12.2f\n", "ratio client / curl+node", cw / nw
  printf "  %-28s %29.2f\n", "client peak RSS / reply size", cr * 1024 / bytes
  printf "  inside the client process: fetch %.1f ms, page text %.1f ms\n", fetch, page
}'
breakdown=$("$bench_bin" --breakdown "$url" "$path")
echo "  in process, 5 runs: $breakdown"
echo "    (transfer: bare send; fetch: doJSON with its JSON checks; page: the page's text from it;"
echo "     document: the same reply decoded into its record and encoded again, the earlier way)"
