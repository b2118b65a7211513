#!/usr/bin/env bash
# reproducible_test.sh: two package builds of the same sources, in two
# directories of different names and depths, must give byte-identical .deb files.
#
#   reproducible_test.sh SOURCE_DIR SCRATCH_DIR [WORKFLOW_PRESET]
#
# SOURCE_DIR is a git checkout: its tracked files and the untracked ones git
# does not ignore (so uncommitted edits count, build trees do not) are copied
# to SCRATCH_DIR/a/quorrel and SCRATCH_DIR/other/place/q, and each copy runs
# `cmake --workflow --preset WORKFLOW_PRESET` (default deb: the package
# preset, then cpack), one after the other, on CMAKE_BUILD_PARALLEL_LEVEL
# jobs if it is set. Where the packages differ, the test names the members
# and files that differ. Exit status 77: the sources are not a git checkout
# (an unpacked source archive), so there is no list of what belongs to them.
set -euo pipefail

source_dir=$(realpath "$1") scratch=$(realpath -m "$2") preset=${3:-deb}

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "reproducible_test: $*"; }

git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
  { echo "SKIP: $source_dir is not a git checkout" >&2; exit 77; }

rm -rf "$scratch"
copies=("$scratch/a/quorrel" "$scratch/other/place/q")
for copy in "${copies[@]}"; do
  mkdir -p "$copy"
  git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do
      # A tracked file deleted in the checkout is not part of its sources.
      if [[ -e $source_dir/$file ]]; then printf '%s\0' "$file"; fi
    done | (cd "$source_dir" && xargs -0 cp --parents -t "$copy")
done
debs=()
for copy in "${copies[@]}"; do
  (cd "$copy" && cmake --workflow --preset "$preset" >"$copy.log" 2>&1) ||
    { tail -30 "$copy.log" >&2; fail "the build in $copy failed (log: $copy.log)"; }
  found=("$copy"/build-*/quorrel_*.deb)
  [[ ${#found[@]} == 1 && -f ${found[0]} ]] || fail "want one .deb under $copy/build-*, got: ${found[*]}"
  debs+=("${found[0]}")
done
name=$(basename "${debs[0]}")
[[ $(basename "${debs[1]}") == "$name" ]] || fail "different names: $name and $(basename "${debs[1]}")"

if ! cmp -s "${debs[0]}" "${debs[1]}"; then
  # Say where they differ: the archive's members, then the files in them.
  for i in 0 1; do
    mkdir -p "$scratch/diff/$i/data" "$scratch/diff/$i/control"
    (cd "$scratch/diff/$i" && ar tv "${debs[$i]}" >members &&
       dpkg-deb --ctrl-tarfile "${debs[$i]}" | tar -tv --full-time >control.list &&
       dpkg-deb --fsys-tarfile "${debs[$i]}" | tar -tv --full-time >data.list)
    dpkg-deb -x "${debs[$i]}" "$scratch/diff/$i/data"
    dpkg-deb -e "${debs[$i]}" "$scratch/diff/$i/control"
  done
  for list in members control.list data.list; do
    diff -u "$scratch/diff/0/$list" "$scratch/diff/1/$list" >&2 || true
  done
  diff -r "$scratch/diff/0/control" "$scratch/diff/1/control" >&2 || true
  diff -rq "$scratch/diff/0/data" "$scratch/diff/1/data" >&2 || true
  fail "$name differs between ${copies[0]} and ${copies[1]} (unpacked under $scratch/diff)"
fi
note "$name is byte-identical from ${copies[0]} and ${copies[1]}: sha256 $(sha256sum <"${debs[0]}" | cut -d' ' -f1)"
rm -rf "$scratch"
