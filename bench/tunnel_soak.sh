#!/usr/bin/env bash
# Tunnel soak: 32 checked streams at a time through one of our tunnels for 15 minutes while the
# sshd is restarted every 60 s and frozen once; prints bytes moved, reconnects, the longest gap
# without a finished stream, lost or corrupted streams and the tunnel's memory and descriptors (it
# runs in a process of its own) at the start and the end. Fails on a lost stream or growing descriptors.
#
# usage: bench/tunnel_soak.sh [BUILD_DIR]          default BUILD_DIR: build/release
#        SECONDS_TOTAL=900 STREAMS=32 RESTART=60 bench/tunnel_soak.sh ...
# Needs the target bench_tunnel built in BUILD_DIR and OpenSSH's sshd. Loopback only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
bench_bin=$build/bench/bench_tunnel
[ -x "$bench_bin" ] || { echo "tunnel_soak: $bench_bin is missing: build bench_tunnel" >&2; exit 1; }
exec "$bench_bin" soak "${SECONDS_TOTAL:-900}" "${STREAMS:-32}" "${RESTART:-60}"
