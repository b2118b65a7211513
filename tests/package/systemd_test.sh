#!/usr/bin/env bash
# systemd_test.sh: the package under a real systemd, in a booted Debian container.
#
#   systemd_test.sh DEB SCRATCH_DIR
#
# Boots a copy of a minimal Debian root (12, "bookworm", unless
# QUORREL_CONTAINER_SUITE names another release) with systemd-nspawn (private
# network: the container has its own loopback and nothing else), installs DEB
# in it with apt, offline, and checks the service as an administrator meets
# it: enabled and active, answering on 8080, as a dynamic non-root user; a
# failed relay's line in the journal; a changed port after a restart; an
# upgrade that keeps the edited settings; a taken port that fails with the
# error line and recovers by itself once it is free; a restart after SIGKILL;
# the sandbox's exposure; and a purge that leaves nothing behind.
#
# The root is made once by debootstrap from the mirror apt already uses and
# kept under /tmp (QUORREL_CONTAINER_CACHE); each run boots a fresh copy.
# Exit status 77 means the test cannot run here (not root, no nspawn, no
# mirror); the message says why.
set -euo pipefail

deb=$(realpath "$1") scratch=$2
cache_dir=${QUORREL_CONTAINER_CACHE:-/tmp/quorrel-container-cache}
suite=${QUORREL_CONTAINER_SUITE:-bookworm}

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*" >&2; exit 77; }
note() { echo "systemd_test: $*"; }

[[ $(id -u) == 0 ]] || skip "systemd-nspawn needs root"
for tool in systemd-nspawn debootstrap nsenter dpkg-deb; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps installs it)"
done

# --- The cached root ---------------------------------------------------------------
source "$(dirname "${BASH_SOURCE[0]}")/apt_mirror.sh"
mirror=$(apt_mirror)
[[ -n $mirror ]] || skip "no Debian mirror found in /etc/apt/sources.list*"

# The package's dependencies come from the archive with the root, so that
# apt installs it offline.
depends=$(dpkg-deb -f "$deb" Depends | sed -E 's/ *\([^)]*\)//g; s/ //g')
include=systemd,systemd-sysv,dbus,libnss-systemd,curl,procps,$depends
key=$(printf '%s\n' "$suite" "$mirror" "$include" | md5sum | cut -c1-12)
cached=$cache_dir/$suite-$key
if [[ ! -d $cached ]]; then
  note "making the container root with debootstrap from $mirror (once; cached in $cached)"
  mkdir -p "$cache_dir"
  building=$(mktemp -d "$cache_dir/building.XXXXXX")
  if ! debootstrap --variant=minbase --include="$include" "$suite" "$building/root" "$mirror" \
       >"$building/debootstrap.log" 2>&1; then
    tail -20 "$building/debootstrap.log" >&2
    rm -rf "$building"
    skip "debootstrap from $mirror failed"
  fi
  # Nothing inside tries the network: apt's lists stay empty, no timers run.
  rm -rf "$building"/root/etc/systemd/system/timers.target.wants
  mv "$building/root" "$cached"
  rm -rf "$building"
fi

# --- Boot a copy ---------------------------------------------------------------------
rm -rf "$scratch"
mkdir -p "$scratch"
root=$scratch/root
cp -a "$cached" "$root"
cp "$deb" "$root/root/quorrel.deb"
# What the installer writes and debootstrap does not: localhost is in /etc/hosts.
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
# The upgrade: the same package under a higher version.
unpacked=$scratch/upgrade
dpkg-deb -R "$deb" "$unpacked"
old_version=$(dpkg-deb -f "$deb" Version)
new_version=$old_version+upgrade
sed -i "s/^Version: .*/Version: $new_version/" "$unpacked/DEBIAN/control"
dpkg-deb -b --root-owner-group "$unpacked" "$root/root/quorrel-upgrade.deb" >/dev/null

# nspawn without a host systemd (--register=no --keep-unit) runs in the
# cgroup it is started in and hands that to the container's systemd: give it
# one of its own in every hierarchy systemd uses, removed afterwards.
#
# `ip netns exec` gives its command a fresh /sys without the cgroup file
# systems: mount them again, in that private mount namespace only.
if [[ $(readlink /proc/self/ns/mnt) != $(readlink /proc/1/ns/mnt) && -z $(ls -A /sys/fs/cgroup 2>/dev/null) ]]; then
  if grep -q ':name=systemd:' /proc/self/cgroup; then
    mount -t tmpfs -o mode=755 cgroup-root /sys/fs/cgroup
    mkdir -p /sys/fs/cgroup/systemd /sys/fs/cgroup/unified
    mount -t cgroup -o none,name=systemd cgroup /sys/fs/cgroup/systemd
    mount -t cgroup2 cgroup2 /sys/fs/cgroup/unified
  else
    mount -t cgroup2 cgroup2 /sys/fs/cgroup
  fi || skip "cannot mount the cgroup file systems in this mount namespace"
fi
cgroups=()
if [[ $(stat -fc %T /sys/fs/cgroup) == cgroup2fs ]]; then
  cgroups=("/sys/fs/cgroup/quorrel-test-$$")
else
  for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do
    [[ -d $h ]] && cgroups+=("$h/quorrel-test-$$")
  done
fi
((${#cgroups[@]})) || skip "no cgroup hierarchy for systemd under /sys/fs/cgroup"

nspawn=""
cleanup() {
  if [[ -n $nspawn ]]; then
    kill "$nspawn" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  fi
  local cg
  for cg in "${cgroups[@]}"; do
    # Innermost first: rmdir takes only empty cgroups.
    [[ -d $cg ]] && find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  rm -rf "$root"
}
trap cleanup EXIT
for cg in "${cgroups[@]}"; do mkdir -p "$cg" 2>/dev/null || skip "cannot make the cgroup $cg"; done

(
  for cg in "${cgroups[@]}"; do echo "$BASHPID" >"$cg/cgroup.procs"; done
  exec systemd-nspawn -q -D "$root" -b --private-network --register=no --keep-unit \
       --console=passive --machine="quorrel-test-$$"
) </dev/null >"$scratch/nspawn.log" 2>&1 &
nspawn=$!

# The container's PID 1 is the child of nspawn's that has become systemd.
leader=""
for _ in $(seq 100); do
  for child in $(cat /proc/"$nspawn"/task/*/children 2>/dev/null || true); do
    [[ $(cat "/proc/$child/comm" 2>/dev/null) == systemd ]] && leader=$child
  done
  [[ -n $leader ]] && break
  kill -0 "$nspawn" 2>/dev/null || skip "systemd-nspawn cannot boot a container here: $(tail -5 "$scratch/nspawn.log")"
  sleep 0.1
done
[[ -n $leader ]] || skip "systemd-nspawn started no container: $(tail -5 "$scratch/nspawn.log")"

# inside CMD...: runs CMD in the container, with its root, namespaces and a plain environment.
inside() {
  nsenter -t "$leader" -m -u -i -n -p -C -r -w \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

state=""
for _ in $(seq 300); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  [[ $state == running || $state == degraded ]] && break
  sleep 0.1
done
[[ $state == running || $state == degraded ]] || skip "the container's systemd did not come up (state '$state'): $(tail -5 "$scratch/nspawn.log")"
note "container booted (systemd is $state)"

# wait_for TEXT CMD...: retries CMD (up to 20 s) until it succeeds, or fails with TEXT.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 200); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "$what (quorrel.service $(prop ActiveState)/$(prop SubState); journal: $(journal | tail -n 5))"
}
answers() { inside curl -fsS --max-time 2 -o /dev/null "http://127.0.0.1:$1/"; }
prop() { inside systemctl show -P "$1" quorrel.service; }
journal() { inside journalctl -u quorrel.service --no-pager -o cat; }
active() { [[ $(inside systemctl is-active quorrel.service) == active ]]; }
journal_has() { journal | grep -qiE "$1"; }
restarted_more_than() { (($(prop NRestarts) > $1)); }

# Everything that is not volatile state, to compare before and after.
snapshot() {
  inside find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
    -o -path /var/log -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /root \
    -o -path /var/lib/systemd/catalog -o -path /var/lib/systemd/random-seed -o -path /var/tmp \
    -o -path /etc/ld.so.cache \) -prune -o -print | sort
}
snapshot >"$scratch/before"

# --- Installs with apt, offline; enabled, active, on 8080 -------------------------
inside apt-get install -y /root/quorrel.deb >"$scratch/install.log" 2>&1 ||
  fail "apt-get install: $(tail -20 "$scratch/install.log")"
[[ $(inside systemctl is-enabled quorrel.service) == enabled ]] || fail "quorrel.service is not enabled after install"
wait_for "quorrel.service is not active after install" active
wait_for "nothing answers on 8080 after install" answers 8080
note "installed offline: enabled, active, answering on 8080"

# --- A dynamic, unprivileged user ------------------------------------------------------
pid=$(prop MainPID)
uid=$(inside ps -o uid= -p "$pid" | tr -d ' ')
[[ $(prop DynamicUser) == yes ]] || fail "the unit does not ask for a dynamic user"
# systemd hands dynamic users out from 61184 to 65519.
((uid >= 61184 && uid <= 65519)) || fail "the server runs as uid $uid, not a dynamic user"
note "runs as dynamic uid $uid ($(inside ps -o user= -p "$pid"))"

# --- A failed relay's line in the journal ---------------------------------------------
# No player service in the container: the relay is refused.
status=$(inside curl -s --max-time 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/api/video/list/ || true)
[[ $status == 500 ]] || fail "GET /api/video/list/ without a player service: status $status, want 500"
wait_for "no relay line in journalctl -u quorrel" \
  journal_has '^Get "http://[^"]*:30124/video/list/": dial tcp'

note "the failed relay is one line in the journal: $(journal | grep -m1 '^Get ')"

# --- A changed port moves the server after a restart -----------------------------------
inside sed -i 's/^QUORREL_PORT=.*/QUORREL_PORT=8181/' /etc/default/quorrel
inside systemctl restart quorrel.service
wait_for "nothing answers on 8181 after the port changed and a restart" answers 8181
! answers 8080 2>/dev/null || fail "8080 still answers after the port moved to 8181"
note "QUORREL_PORT=8181 and a restart: listening on 8181, not 8080"

# --- An upgrade keeps the edited settings ------------------------------------------------
inside apt-get install -y /root/quorrel-upgrade.deb >"$scratch/upgrade.log" 2>&1 ||
  fail "apt-get install of the upgrade: $(tail -20 "$scratch/upgrade.log")"
[[ $(inside dpkg-query -W -f='${Version}' quorrel) == "$new_version" ]] || fail "the upgrade did not install"
inside grep -qx QUORREL_PORT=8181 /etc/default/quorrel || fail "the upgrade lost the edited /etc/default/quorrel"
wait_for "nothing answers on 8181 after the upgrade" answers 8181
note "upgraded to $new_version: settings kept, answering on 8181"

# --- A taken port: the error line, then back by itself once it is free ---------------------
inside systemctl stop quorrel.service
inside systemd-run --quiet --unit=port-holder -p DynamicUser=yes /usr/bin/quorrel -i "" -p 8181
wait_for "the port holder does not listen on 8181" answers 8181
inside systemctl start quorrel.service || true
wait_for "no error line for the taken port in the journal" \
  journal_has 'address already in use' 
# Retrying calmly and for ever: every 5 s, with no start limit that could
# leave it failed for good.
[[ $(prop RestartUSec) == 5s && $(prop StartLimitIntervalUSec) == 0 ]] ||
  fail "restart every $(prop RestartUSec), start limit interval $(prop StartLimitIntervalUSec): want 5s and 0"
restarts_before=$(prop NRestarts)
wait_for "quorrel.service stopped retrying while the port was taken" \
  restarted_more_than $((restarts_before + 1))
[[ $(prop Result) != start-limit-hit ]] || fail "quorrel.service hit the start limit"
inside systemctl stop port-holder.service
wait_for "quorrel.service did not come back once 8181 was free" active
wait_for "nothing answers on 8181 once the port was free" answers 8181
note "taken port: '$(journal | grep -m1 -i 'address already in use')', $(prop NRestarts) restarts, back once free"

# --- A SIGKILL is followed by a restart --------------------------------------------------
pid=$(prop MainPID)
restarts_before=$(prop NRestarts)
inside kill -KILL "$pid"
wait_for "quorrel.service was not restarted after SIGKILL" \
  restarted_more_than "$restarts_before"
wait_for "quorrel.service is not active after the restart that followed SIGKILL" active
wait_for "nothing answers on 8181 after the restart that followed SIGKILL" answers 8181
[[ $(prop MainPID) != "$pid" ]] || fail "the same PID after SIGKILL"
note "SIGKILL: restarted as PID $(prop MainPID)"

# --- The sandbox's exposure ----------------------------------------------------------------
security=$(inside systemd-analyze security --no-pager quorrel.service 2>&1 || true)
exposure=$(sed -nE 's/.*Overall exposure level for quorrel.service: ([0-9.]+).*/\1/p' <<<"$security")
[[ -n $exposure ]] || fail "systemd-analyze security gave no exposure: $(tail -5 <<<"$security")"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure, want at most 2.0: $(grep '✗' <<<"$security")"
note "systemd-analyze security: exposure $exposure"

# --- apt purge leaves nothing behind ----------------------------------------------------------
inside apt-get purge -y quorrel >"$scratch/purge.log" 2>&1 || fail "apt-get purge: $(tail -20 "$scratch/purge.log")"
inside systemctl daemon-reload
snapshot >"$scratch/after"
left=$(comm -13 "$scratch/before" "$scratch/after")
[[ -z $left ]] || fail "apt purge left behind: $left"
# dpkg's own records, left out of the snapshot as they change with any install.
left=$(inside find /var/lib/dpkg/info -name 'quorrel.*')
[[ -z $left ]] || fail "apt purge left dpkg's records behind: $left"
[[ $(inside systemctl show -P LoadState quorrel.service) == not-found ]] ||
  fail "quorrel.service is still known after purge: $(inside systemctl show -P LoadState quorrel.service)"
note "apt purge: nothing left behind"
