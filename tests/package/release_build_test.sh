#!/usr/bin/env bash
# release_build_test.sh: the project built from source on another Debian
# release, in a minimal root of that release, with the README's commands.
#
#   release_build_test.sh SUITE SOURCE_DIR SCRATCH_DIR [CTEST_ARGS...]
#
# Makes a root of SUITE (trixie, say) once with debootstrap from the mirror
# apt already uses, installs what scripts/install-deps asks for on that
# release, and what the unit, system and package tests need (GoogleTest,
# lintian, systemd for systemd-analyze), and keeps it under /tmp
# (QUORREL_CONTAINER_CACHE). Each run mounts a scratch layer over it
# (overlayfs; nothing is written to the cached root), copies the source tree
# in (its files as git sees them, without build trees), runs
# scripts/install-deps (which finds everything there), configures and builds
# with the ci preset (warnings are errors) and runs ctest with CTEST_ARGS in
# a network namespace of its own, with only a loopback. The build tree is left in
# SCRATCH_DIR/upper/src/build.
#
# Exit status 77 means it cannot run here (not root, no debootstrap, no
# mirror); the message says why.
set -euo pipefail

suite=$1 source_dir=$(realpath "$2") scratch=$(realpath -m "$3")
shift 3
ctest_args=("$@")
cache_dir=${QUORREL_CONTAINER_CACHE:-/tmp/quorrel-container-cache}

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*" >&2; exit 77; }
note() { echo "release_build_test: $*"; }

[[ $(id -u) == 0 ]] || skip "chroot and mounts need root"
for tool in debootstrap unshare chroot git; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps --tests installs it)"
done

source "$(dirname "${BASH_SOURCE[0]}")/apt_mirror.sh"
mirror=$(apt_mirror)
[[ -n $mirror ]] || skip "no Debian mirror found in /etc/apt/sources.list*"

# The tests' own packages; the build's come from scripts/install-deps, whose
# text is part of the cache key, so that a changed list makes a new root.
test_packages=(libgtest-dev libgmock-dev lintian systemd)
key=$(cat <(printf '%s\n' "$suite" "$mirror" "${test_packages[@]}") "$source_dir/scripts/install-deps" |
      md5sum | cut -c1-12)
cached=$cache_dir/$suite-build-$key

# in_root ROOT CMD...: CMD chrooted into ROOT, with /proc, /sys and /dev, in a
# mount namespace of its own (the mounts go with it).
in_root() {
  local root=$1
  shift
  unshare -m --propagation private sh -c '
    root=$1; shift
    mount -t proc proc "$root/proc" && mount --rbind /sys "$root/sys" && mount --rbind /dev "$root/dev" &&
      exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"' in_root "$root" "$@"
}

if [[ ! -d $cached ]]; then
  note "making the $suite build root with debootstrap from $mirror (once; cached in $cached)"
  mkdir -p "$cache_dir"
  building=$(mktemp -d "$cache_dir/building.XXXXXX")
  if ! debootstrap --variant=minbase "$suite" "$building/root" "$mirror" >"$building/debootstrap.log" 2>&1; then
    tail -20 "$building/debootstrap.log" >&2
    rm -rf "$building"
    skip "debootstrap of $suite from $mirror failed"
  fi
  mkdir -p "$building/root/tmp/quorrel"
  cp "$source_dir/scripts/install-deps" "$building/root/tmp/quorrel/"
  if ! in_root "$building/root" sh -c "/tmp/quorrel/install-deps &&
         apt-get install -y -qq --no-install-recommends ${test_packages[*]} >/dev/null" \
       >"$building/install.log" 2>&1; then
    tail -20 "$building/install.log" >&2
    rm -rf "$building"
    fail "installing the build's packages in the $suite root failed"
  fi
  rm -rf "$building/root/tmp/quorrel"
  in_root "$building/root" apt-get clean
  mv "$building/root" "$cached"
  rm -rf "$building"
fi

# --- A scratch layer over the cached root, the source tree in it -------------------
rm -rf "$scratch"
mkdir -p "$scratch/upper/src" "$scratch/work" "$scratch/root"
(cd "$source_dir" && git ls-files -co --exclude-standard -z | tar --null -T - -cf -) | tar -xf - -C "$scratch/upper/src"

# Everything in the root runs in one mount namespace, where the overlay is
# mounted; the steps after install-deps run without the network.
ctest_command="ctest --preset ci -j $(nproc)"
((${#ctest_args[@]} == 0)) || ctest_command+=$(printf ' %q' "${ctest_args[@]}")
status=0
unshare -m --propagation private bash -c '
  set -euo pipefail
  scratch=$1 cached=$2 ctest_command=$3
  mount -t overlay overlay -o "lowerdir=$cached,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
  root=$scratch/root
  mount -t proc proc "$root/proc"; mount --rbind /sys "$root/sys"; mount --rbind /dev "$root/dev"
  inside() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
               DEBIAN_FRONTEND=noninteractive CMAKE_BUILD_PARALLEL_LEVEL="$(nproc)" sh -c "cd /src && $1"; }
  started=$SECONDS
  inside "scripts/install-deps"
  echo "release_build_test: scripts/install-deps: nothing missing ($((SECONDS - started)) s)"
  started=$SECONDS
  inside "cmake --preset ci >/dev/null && cmake --build --preset ci" >"$scratch/build.log" 2>&1 ||
    { tail -40 "$scratch/build.log"; echo "FAIL: the build (log: $scratch/build.log)" >&2; exit 1; }
  warnings=$(grep -cE "warning:|#pragma message" "$scratch/build.log" || true)
  echo "release_build_test: built with the ci preset, $warnings warnings ($((SECONDS - started)) s)"
  started=$SECONDS
  export -f inside; export root
  unshare -n bash -c "ip link set lo up && inside \"\$1\"" ctest "$ctest_command" \
    >"$scratch/ctest.log" 2>&1 || { grep -E "FAILED|Failed|\*\*\*" "$scratch/ctest.log" | head -40; exit 1; }
  echo "release_build_test: ctest: $(grep -E "tests passed" "$scratch/ctest.log" | tail -1) ($((SECONDS - started)) s)"
' release_build_test "$scratch" "$cached" "$ctest_command" || status=$?
rm -rf "$scratch/work" "$scratch/root"
exit "$status"
