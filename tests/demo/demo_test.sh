#!/usr/bin/env bash
# demo_test.sh: scripts/demo, ended by its PID with TERM, HUP and INT, leaves
# nothing behind: its server and simulator are gone and ports 8080 and 30124
# are free.
#
#   demo_test.sh SOURCE_DIR BUILD_DIR SCRATCH_DIR
#
# The demo runs from a scratch tree holding a copy of scripts/demo, with the
# build's quorrel and player-sim in its build/ and no-op install-deps and
# cmake, so that it starts the real programs on their real ports without
# touching the build tree. Run it in a network namespace of its own: it takes
# 8080 and 30124.
set -euo pipefail

source_dir=$(realpath "$1") build=$(realpath "$2") scratch=$(realpath -m "$3")

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "demo_test: $*"; }

rm -rf "$scratch"
mkdir -p "$scratch/tree/scripts" "$scratch/tree/build" "$scratch/bin"
cp "$source_dir/scripts/demo" "$scratch/tree/scripts/demo"
printf '#!/bin/sh\nexit 0\n' >"$scratch/tree/scripts/install-deps"
printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/cmake"
chmod +x "$scratch/tree/scripts/install-deps" "$scratch/bin/cmake"
ln -s "$build/quorrel" "$scratch/tree/build/quorrel"
ln -s "$build/player-sim" "$scratch/tree/build/player-sim"

# listening PORT: something accepts connections on 127.0.0.1:PORT.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in 8080 30124; do
  ! listening "$port" || fail "port $port is taken before the demo starts: run this in a network namespace"
done

demo=""
children=()
cleanup() {
  # Only what this test started: the demo and the two programs it started.
  [[ -n $demo ]] && kill -KILL "$demo" 2>/dev/null
  ((${#children[@]})) && kill -KILL "${children[@]}" 2>/dev/null
  return 0
}
trap cleanup EXIT

# Job control: the demo gets a process group of its own and INT as it is,
# not ignored as a script's background command would have it.
set -m
for signal in TERM HUP INT; do
  PATH=$scratch/bin:$PATH "$scratch/tree/scripts/demo" >"$scratch/demo-$signal.log" 2>&1 &
  demo=$!
  up=0
  for _ in $(seq 100); do
    if listening 8080 && listening 30124; then up=1; break; fi
    kill -0 "$demo" 2>/dev/null || fail "the demo exited before it served: $(cat "$scratch/demo-$signal.log")"
    sleep 0.1
  done
  ((up)) || fail "the demo did not listen on 8080 and 30124 within 10 s: $(cat "$scratch/demo-$signal.log")"
  read -r -a children < <(cat /proc/"$demo"/task/*/children) || true  # no newline at its end
  ((${#children[@]} == 2)) || fail "want the demo's server and simulator as its children, got PIDs: ${children[*]}"

  kill "-$signal" "$demo"
  for _ in $(seq 100); do
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.1
  done
  ! kill -0 "$demo" 2>/dev/null || fail "SIG$signal: the demo still runs 10 s after the signal"
  status=0
  wait "$demo" 2>/dev/null || status=$?
  demo=""
  for pid in "${children[@]}"; do
    # Gone, or (not yet reaped by anyone) a zombie.
    for _ in $(seq 50); do
      [[ ! -e /proc/$pid || $(awk '{ print $3 }' /proc/"$pid"/stat 2>/dev/null) == Z ]] && break
      sleep 0.1
    done
    [[ ! -e /proc/$pid || $(awk '{ print $3 }' /proc/"$pid"/stat 2>/dev/null) == Z ]] ||
      fail "SIG$signal: the demo's child $pid ($(cat /proc/"$pid"/comm)) still runs after the demo exited"
  done
  children=()
  for port in 8080 30124; do
    ! listening "$port" || fail "SIG$signal: port $port still taken after the demo exited"
  done
  note "SIG$signal: the demo exited (status $status), server and simulator gone, 8080 and 30124 free"
done
