#!/usr/bin/env bash
# package_test.sh: builds the Debian package from a build tree, unpacks it into a scratch root and checks it.
#
#   package_test.sh BUILD_DIR SCRATCH_DIR VERSION
#
# Checks the file name and layout, the architecture (the Architecture field
# and the machine usr/bin/quorrel is built for, from the build's compiler,
# which may be a cross compiler), Debian's hardening in the binary (full
# RELRO, PIE, fortified functions, stack protector), the conffile, the
# computed Depends, lintian (no error, no warning, no hardening tag), the
# unit (systemd-analyze, where it can run), the installed binary's -h, and
# the server started with the very words the unit would give it. A binary
# for another architecture runs under qemu-user.
set -euo pipefail

build=$(realpath "$1") scratch=$(realpath -m "$2") version=$3

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "package_test: $*"; }

rm -rf "$scratch"
mkdir -p "$scratch"
root=$scratch/root

# --- Build the package -------------------------------------------------------
if ! cpack --config "$build/CPackConfig.cmake" -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack could not build the package"
fi
# The Debian architecture the build is for, as packaging.cmake found it
# from the compiler.
arch=$(sed -nE 's/^set\(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "(.*)"\)$/\1/p' "$build/CPackConfig.cmake")
[[ -n $arch ]] || fail "$build/CPackConfig.cmake sets no CPACK_DEBIAN_PACKAGE_ARCHITECTURE"
debs=("$scratch"/cpack/*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "want one .deb, got: ${debs[*]}"
deb=${debs[0]}
[[ $(basename "$deb") == "quorrel_${version}_${arch}.deb" ]] ||
  fail "package file name: got $(basename "$deb"), want quorrel_${version}_${arch}.deb"
note "built $(basename "$deb")"

# --- Layout --------------------------------------------------------------------
dpkg-deb -x "$deb" "$root"
binary=$root/usr/bin/quorrel
[[ -f $binary && -x $binary ]] || fail "usr/bin/quorrel missing or not executable"

# --- Architecture ------------------------------------------------------------------
[[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] ||
  fail "Architecture field: $(dpkg-deb -f "$deb" Architecture), want $arch"
# What readelf calls each architecture's machine, class and (armhf) float ABI.
cpu=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)
case $arch in
  amd64) want_machine="Advanced Micro Devices X86-64" want_class=ELF64 ;;
  arm64) want_machine=AArch64 want_class=ELF64 ;;
  armhf) want_machine=ARM want_class=ELF32 ;;
  *) fail "no ELF machine known for architecture $arch" ;;
esac
elf=$(readelf -h "$binary")
machine=$(sed -n 's/^ *Machine: *//p' <<<"$elf")
class=$(sed -n 's/^ *Class: *//p' <<<"$elf")
[[ $machine == "$want_machine" && $class == "$want_class" ]] ||
  fail "usr/bin/quorrel is $class $machine, want $want_class $want_machine for $arch"
if [[ $arch == armhf ]]; then
  grep -q 'hard-float ABI' <<<"$elf" || fail "usr/bin/quorrel is not built for the hard-float ABI: $elf"
fi
note "usr/bin/quorrel: $class $machine"
# A binary for another machine runs under qemu-user, without -L: the
# multiarch tree holds its loader and libraries where it looks for them.
run=()
if [[ $arch != "$(dpkg --print-architecture)" ]]; then
  emulator=qemu-$cpu-static
  command -v "$emulator" >/dev/null || fail "$emulator is needed to run the $arch binary (scripts/install-deps --arch $arch)"
  run=("$emulator")
fi
unit=""
for place in usr/lib/systemd/system lib/systemd/system; do
  [[ -f $root/$place/quorrel.service ]] && unit=$root/$place/quorrel.service
done
[[ -n $unit ]] || fail "quorrel.service is neither in usr/lib/systemd/system nor in lib/systemd/system"
defaults=$root/etc/default/quorrel
[[ -f $defaults ]] || fail "etc/default/quorrel missing"
# Nothing else but these three files, the package's documentation and its
# manual page: no test program or tool slips in.
unexpected=$(cd "$root" && find . ! -type d ! -path ./usr/bin/quorrel ! -path ./etc/default/quorrel \
  ! -path ./usr/lib/systemd/system/quorrel.service ! -path ./lib/systemd/system/quorrel.service \
  ! -path './usr/share/doc/quorrel/*' ! -path ./usr/share/man/man1/quorrel.1.gz)
[[ -z $unexpected ]] || fail "unexpected files in the package: $unexpected"

# --- Hardening: what Debian's build flags leave in the binary ------------------------
# Full RELRO (-z relro -z now), PIE, _FORTIFY_SOURCE (imported __*_chk
# functions) and the stack protector (__stack_chk_fail). readelf reads every
# architecture's ELF.
dynamic=$(readelf -dW "$binary")
grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\<NOW\>' <<<"$dynamic" ||
  fail "usr/bin/quorrel is not linked with -z now (no BIND_NOW): $(grep FLAGS <<<"$dynamic")"
grep -Eq '\(FLAGS_1\).*\<PIE\>' <<<"$dynamic" ||
  fail "usr/bin/quorrel is not a PIE: $(grep Type <<<"$elf")"
readelf -lW "$binary" | grep -q '^ *GNU_RELRO ' || fail "usr/bin/quorrel has no GNU_RELRO segment (-z relro)"
imports=$(readelf --dyn-syms -W "$binary" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
fortified=$(grep -E '^__[a-z0-9_]+_chk$' <<<"$imports" | grep -vx __stack_chk_fail | paste -sd' ' || true)
[[ -n $fortified ]] || fail "usr/bin/quorrel imports no __*_chk function: built without _FORTIFY_SOURCE"
grep -qx __stack_chk_fail <<<"$imports" || fail "usr/bin/quorrel does not import __stack_chk_fail: built without the stack protector"
note "hardened: BIND_NOW, GNU_RELRO, PIE, stack protector, fortified $fortified"

# --- Control data ----------------------------------------------------------------
control=$scratch/control
dpkg-deb -e "$deb" "$control"
grep -qx /etc/default/quorrel "$control/conffiles" || fail "/etc/default/quorrel is not a conffile"
for script in postinst prerm postrm; do
  [[ -x $control/$script ]] || fail "maintainer script $script missing or not executable"
  sh -n "$control/$script" || fail "maintainer script $script does not parse"
done
[[ $(dpkg-deb -f "$deb" Package) == quorrel ]] || fail "Package field: $(dpkg-deb -f "$deb" Package)"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "Version field: $(dpkg-deb -f "$deb" Version), want $version"
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "no Maintainer field"
[[ -n $(dpkg-deb -f "$deb" Section) ]] || fail "no Section field"

# Depends must come from the binary: every library it needs maps to a package
# named in Depends with a minimum version, libc6 and libstdc++6 among them.
depends=$(dpkg-deb -f "$deb" Depends)
note "Depends: $depends"
depends_names=" $(sed -E 's/ *\([^)]*\)//g; s/,/ /g' <<<"$depends") "
for want in libc6 libstdc++6; do
  [[ $depends_names == *" $want "* ]] || fail "Depends lacks $want: $depends"
done
while read -r soname; do
  # dpkg -S lines read "pkg[:arch][, pkg[:arch]]: /path"; only the
  # package's architecture counts (and "all", shown without one).
  owners=$(dpkg -S "*/$soname" 2>/dev/null | grep -v '^diversion' | sed -E 's/: \/.*//' | tr ',' '\n' |
           sed -E 's/^ +//' | awk -F: -v arch="$arch" 'NF == 1 || $2 == arch { print $1 }' | sort -u || true)
  [[ -n $owners ]] || fail "no installed package holds $soname, which usr/bin/quorrel needs"
  found=""
  for owner in $owners; do
    if [[ $depends_names == *" $owner "* ]]; then
      found=$owner
      [[ ", $depends" == *", $owner (>= "* ]] || fail "Depends names $owner without a minimum version: $depends"
    fi
  done
  [[ -n $found ]] || fail "usr/bin/quorrel needs $soname (from $owners), which Depends does not name: $depends"
done < <(readelf -d "$binary" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')

# --- Depends against the releases the package is for ------------------------------
# A package built on Debian 12 is for Debian 12 and 13, one built on Debian 13
# for Debian 13: every dependency must be a package each of those releases
# has, at a minimum version that the version it was released with meets
# (point releases only raise them). The versions are Debian 12.0's and
# 13.0's, the same on every architecture.
declare -A released=(
  [bookworm/libc6]=2.36-9 [bookworm/libstdc++6]=12.2.0-14 [bookworm/libgcc-s1]=12.2.0-14
  [bookworm/zlib1g]=1:1.2.13.dfsg-1
  [trixie/libc6]=2.41-12 [trixie/libstdc++6]=14.2.0-19 [trixie/libgcc-s1]=14.2.0-19
  [trixie/zlib1g]=1:1.3.dfsg+really1.3.1-1+b1
)
built_on=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case $built_on in
  bookworm) releases=(bookworm trixie) ;;
  trixie) releases=(trixie) ;;
  *) releases=() ; note "SKIP Depends against releases: built on ${built_on:-an unknown release}" ;;
esac
IFS=, read -r -a clauses <<<"$depends"
for release in "${releases[@]}"; do
  for clause in "${clauses[@]}"; do
    [[ $clause =~ ^\ *([a-z0-9.+-]+)\ *(\((>=|=|>>)\ *([^\)]+)\))?\ *$ ]] ||
      fail "Depends clause '$clause' is not one package with a minimum version (no alternatives): $depends"
    name=${BASH_REMATCH[1]} relation=${BASH_REMATCH[3]} minimum=${BASH_REMATCH[4]}
    have=${released[$release/$name]-}
    [[ -n $have ]] || fail "Depends names $name, which is not among the runtime packages of $release that this package may need: $depends"
    case $relation in
      '>=') op=ge ;; '>>') op=gt ;; '=') op=eq ;; *) op="" ;;
    esac
    [[ -z $op ]] || dpkg --compare-versions "$have" "$op" "$minimum" ||
      fail "$release released $name $have, which does not meet '$clause'"
  done
done
((${#releases[@]} == 0)) || note "Depends met by ${releases[*]} as released"

# --- lintian: what a Debian user checks a package with -----------------------------
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps installs it)"
status=0
lintian_out=$(lintian --display-info --fail-on error,warning "$deb" 2>&1) || status=$?
[[ $status == 0 ]] || fail "lintian (status $status): $lintian_out"
# lintian's hardening tags are only informational: any of them fails here.
hardening_tags=$(grep -E '^[EWI]: [^ ]+: hardening-' <<<"$lintian_out" || true)
[[ -z $hardening_tags ]] || fail "lintian finds the binary's hardening short: $hardening_tags"
note "lintian: no error, no warning, no hardening tag"

# --- The unit, checked by systemd -------------------------------------------------
# The copy names the unpacked binary, so that verify finds the command.
verify_dir=$scratch/verify
mkdir -p "$verify_dir"
sed -E "s#^ExecStart=/usr/bin/quorrel #ExecStart=$binary #" "$unit" >"$verify_dir/quorrel.service"
grep -q "^ExecStart=$binary " "$verify_dir/quorrel.service" || fail "the unit's ExecStart does not start /usr/bin/quorrel"
if ! command -v systemd-analyze >/dev/null; then
  note "SKIP systemd-analyze checks: systemd-analyze is not installed"
else
  # A unit that must verify: if it does not, verify cannot run here at all.
  printf '[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/sh -c :\n' >"$verify_dir/probe.service"
  if ! systemd-analyze verify --man=no "$verify_dir/probe.service" >/dev/null 2>&1; then
    note "SKIP systemd-analyze checks: verify does not work on this machine"
  else
    # Warnings such as an unknown key leave the status 0; any line about our unit fails.
    status=0
    out=$(cd "$verify_dir" && systemd-analyze verify --man=no ./quorrel.service 2>&1) || status=$?
    ours=$(grep quorrel <<<"$out" || true)
    [[ $status == 0 && -z $ours ]] || fail "systemd-analyze verify (status $status): $out"
    note "systemd-analyze verify accepts quorrel.service"
    # The hardening keeps the exposure low (0 best, 100 worst; "1.4" printed is 14).
    if systemd-analyze security --offline=yes --threshold=100 "$verify_dir/probe.service" >/dev/null 2>&1; then
      security=$(cd "$verify_dir" && systemd-analyze security --offline=yes --threshold=20 ./quorrel.service 2>&1) ||
        fail "exposure of quorrel.service above 2.0: $(grep -E '✗|Overall' <<<"$security")"
      note "$(grep Overall <<<"$security")"
    else
      note "SKIP exposure check: systemd-analyze security --offline is not supported"
    fi
  fi
fi

# --- The installed binary's -h ------------------------------------------------------
status=0
"${run[@]}" "$binary" -h >"$scratch/help.out" 2>"$scratch/help.err" || status=$?
[[ $status == 0 ]] || fail "quorrel -h: exit status $status, want 0"
[[ ! -s $scratch/help.out ]] || fail "quorrel -h wrote to standard output: $(cat "$scratch/help.out")"
[[ $(head -n1 "$scratch/help.err") == "Usage of $binary:" ]] ||
  fail "quorrel -h: first line $(head -n1 "$scratch/help.err"), want Usage of $binary:"
grep -q -- '-p uint' "$scratch/help.err" || fail "quorrel -h: no -p in the usage text: $(cat "$scratch/help.err")"

# --- Started as the unit starts it --------------------------------------------------
# systemd's rules for ExecStart: "${NAME}" is exactly one word, even when empty;
# "$NAME" alone splits into zero or more words. Environment= gives defaults,
# EnvironmentFile= overrides them.
declare -A env=()
while read -r line; do
  for assignment in ${line#Environment=}; do env[${assignment%%=*}]=${assignment#*=}; done
done < <(grep '^Environment=' "$unit")
grep -q '^EnvironmentFile=-/etc/default/quorrel$' "$unit" || fail "the unit does not read /etc/default/quorrel"
while IFS= read -r line; do
  [[ $line =~ ^([A-Za-z_][A-Za-z0-9_]*)=(.*)$ ]] && env[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
done <"$defaults"
[[ -z ${env[QUORREL_ADDRESS]-x} && ${env[QUORREL_PORT]-} == 8080 ]] ||
  fail "defaults: address '${env[QUORREL_ADDRESS]-unset}' port '${env[QUORREL_PORT]-unset}', want every address (empty) and 8080"

exec_line=$(sed -n 's/^ExecStart=//p' "$verify_dir/quorrel.service")
[[ $exec_line != *[\"\'\\]* ]] || fail "ExecStart has quotes or escapes, which this test does not expand: $exec_line"

# start_as_unit PORT: starts the server with the unit's words, the port set to PORT.
start_as_unit() {
  env[QUORREL_PORT]=$1
  words=()
  for word in $exec_line; do
    if [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      words+=(${env[${BASH_REMATCH[1]}]-})
    else
      while [[ $word =~ \$\{([A-Za-z_][A-Za-z0-9_]*)\} ]]; do
        word=${word/"${BASH_REMATCH[0]}"/${env[${BASH_REMATCH[1]}]-}}
      done
      words+=("$word")
    fi
  done
  "${run[@]}" "${words[@]}" >"$scratch/server.out" 2>"$scratch/server.err" &
  server=$!
}

# get_page HOST PORT: the status line of GET / from the server, or nothing.
get_page() {
  (
    exec 3<>"/dev/tcp/$1/$2" || exit 1
    printf 'GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' >&3
    IFS= read -r -t 5 status_line <&3 && printf '%s\n' "${status_line%$'\r'}"
  ) 2>/dev/null
}

server=""
stop_server() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=""
  fi
}
trap stop_server EXIT

listening=""
for attempt in 1 2 3 4 5; do
  # Below the ephemeral range the other tests' free ports come from, and
  # clear of the player service's 30124.
  port=$((20000 + RANDOM % 10000))
  start_as_unit "$port"
  for _ in $(seq 50); do
    kill -0 "$server" 2>/dev/null || break
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then listening=$port; break; fi
    sleep 0.1
  done
  [[ -n $listening ]] && break
  # Exited (most likely the port was taken) or listening elsewhere: try another port.
  stop_server
done
[[ -n $listening ]] || fail "the server started as the unit starts it never listened: ${words[*]}: $(cat "$scratch/server.err")"
kill -0 "$server" || fail "the server exited: $(cat "$scratch/server.err")"
note "started as the unit would: ${words[*]@Q}"

got=$(get_page 127.0.0.1 "$port" || true)
[[ $got == "HTTP/1.1 200 OK" ]] || fail "GET / on 127.0.0.1:$port: got '$got', want 'HTTP/1.1 200 OK'"
# An empty address is every address: the IPv6 loopback too, where there is one.
if grep -qs '^00000000000000000000000000000001 ' /proc/net/if_inet6; then
  got=$(get_page ::1 "$port" || true)
  [[ $got == "HTTP/1.1 200 OK" ]] || fail "GET / on [::1]:$port: got '$got', want 'HTTP/1.1 200 OK'"
else
  note "no IPv6 loopback: checked 127.0.0.1 only"
fi
stop_server
note "GET / answered 200 on every loopback address"
