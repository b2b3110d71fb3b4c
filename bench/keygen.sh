#!/usr/bin/env bash
# Ed25519 key generation with a passphrase: ours (bench_keygen, one process per key) against
# `ssh-keygen -t ed25519 -N <passphrase>` (the same 16 bcrypt rounds and aes256-ctr). Both write
# into a fresh temporary folder; runs are interleaved. Prints the median time per key of each
# and the ratio ssh-keygen / ours (above 1.0 we are faster).
#
# usage: bench/keygen.sh [BUILD_DIR]        default BUILD_DIR: build/release
#        RUNS=5 KEYS=10 bench/keygen.sh ...
# Needs bench_keygen built in BUILD_DIR and OpenSSH's ssh-keygen.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
runs=${RUNS:-5}
keys=${KEYS:-10}
bin=$build/bench/bench_keygen
[ -x "$bin" ] || { echo "keygen: $bin is missing: build bench_keygen" >&2; exit 1; }
command -v ssh-keygen >/dev/null || { echo "keygen: ssh-keygen is missing" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A benchmark passphrase, not a secret; ssh-keygen only takes it on its command line.
export BENCH_PASSPHRASE="bench passphrase"

now() { date +%s%N; }
ours_run() {
  local dir=$tmp/ours.$1
  mkdir -p "$dir"
  local t0; t0=$(now)
  for i in $(seq "$keys"); do "$bin" "$dir" "k$i"; done
  echo $(( ($(now) - t0) / keys ))
}
theirs_run() {
  local dir=$tmp/theirs.$1
  mkdir -p "$dir"
  local t0; t0=$(now)
  for i in $(seq "$keys"); do
    ssh-keygen -q -t ed25519 -a 16 -N "$BENCH_PASSPHRASE" -C orvanta-desktop -f "$dir/k$i" </dev/null >/dev/null
  done
  echo $(( ($(now) - t0) / keys ))
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2] + a[NR/2+1]) / 2)}'; }

ours=()
theirs=()
for r in $(seq "$runs"); do
  ours+=("$(ours_run "$r")")
  theirs+=("$(theirs_run "$r")")
done
o=$(printf '%s\n' "${ours[@]}" | median)
t=$(printf '%s\n' "${theirs[@]}" | median)
awk -v o="$o" -v t="$t" -v runs="$runs" -v keys="$keys" 'BEGIN {
  printf "key generation with a passphrase, %d runs of %d keys, median per key\n", runs, keys
  printf "  ours        %8.1f ms\n", o / 1e6
  printf "  ssh-keygen  %8.1f ms\n", t / 1e6
  printf "  ratio ssh-keygen/ours %.2f\n", t / o
}'
