# lib.sh: shared pieces of bench/run, bench/cost and bench/profile: the fixed-answer
# upstream, the peers' configurations, starting and stopping the processes we
# own, and reading a process tree's CPU time and memory from /proc.
# Sourced, not run. Callers set $scratch (a private directory) and $workers.

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root_dir=$(dirname "$bench_dir")

export PATH=$PATH:/usr/sbin:/sbin  # nginx lives in sbin
upstream_port=30124  # the player service's port, fixed in the server's BaseURL
upstream_status_port=30125  # the upstream's count of accepted connections
clk_tck=$(getconf CLK_TCK)

# Every process we start, so the exit trap stops exactly those.
started_pids=()

die() {
  echo "bench: $*" >&2
  exit 1
}

note() {
  echo "bench: $*" >&2
}

# ensure_tools [TOOL...]: wrk, nginx, caddy and h2o, and any TOOL given.
ensure_tools() {
  install_missing wrk nginx caddy h2o "$@"
}

# install_missing TOOL...: installs from Debian's archive the tools that are
# missing; other installs on the machine may hold dpkg's lock for a while.
install_missing() {
  local missing=() tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  ((${#missing[@]})) || return 0
  local packages=("${missing[@]/#perf/linux-perf}")
  note "installing ${packages[*]}"
  local sudo=""
  [[ $(id -u) == 0 ]] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends \
    "${packages[@]}" >/dev/null
}

# build_release: quorrel with the release preset, in build-release/.
build_release() {
  note "building quorrel (release preset)"
  touch "$scratch/build-start"
  (cd "$root_dir" && cmake --preset release >/dev/null && cmake --build --preset release --target quorrel) \
    >"$scratch/build-release.log" 2>&1 || { tail -30 "$scratch/build-release.log" >&2; die "release build failed"; }
  # A source saved while it was being compiled can leave an object older than
  # its text yet dated after it, which no later build redoes: build afresh.
  if [[ -n $(cd "$root_dir" && find src static cmake CMakeLists.txt -newer "$scratch/build-start" -print -quit) ]]; then
    note "sources changed during the build; building again from clean"
    (cd "$root_dir" && cmake --build --preset release --clean-first --target quorrel) \
      >>"$scratch/build-release.log" 2>&1 || { tail -30 "$scratch/build-release.log" >&2; die "release build failed"; }
  fi
}

# port_busy PORT: something listens on 127.0.0.1:PORT (or any address).
port_busy() {
  [[ -n $(ss -ltnH "sport = :$1" 2>/dev/null) ]]
}

# wait_port_free PORT SECONDS: other work on this machine (tests of the relay,
# the demo) may hold the player service's port for a while.
wait_port_free() {
  local port=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    port_busy "$port" || return 0
    ((i == 0)) && note "port $port is in use; waiting up to ${limit}s for it to be free"
    sleep 0.1
  done
  die "port $port is still in use: $(ss -ltnpH "sport = :$port" | head -1)"
}

# start_process NAME CMD...: starts CMD in the background with its output in
# $scratch/NAME.log and sets $last_pid.
start_process() {
  local name=$1
  shift
  "$@" >"$scratch/$name.log" 2>&1 &
  last_pid=$!
  started_pids+=("$last_pid")
}

# wait_listening NAME PID PORT: waits until PORT listens, without sending a
# request (so the idle memory figure is taken before any traffic).
wait_listening() {
  local name=$1 pid=$2 port=$3 i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || { cat "$scratch/$name.log" >&2; die "$name exited at start"; }
    port_busy "$port" && return 0
    sleep 0.1
  done
  die "$name does not listen on port $port"
}

# check_answer URL BODY SIZE: one request with curl, before load, so that a
# row never measures a wrong answer; prints "ok" or what came instead.
check_answer() {
  local url=$1 body=$2 size=$3 got
  local args=(-s -o /dev/null -w '%{http_code} %{size_download}' --max-time 30)
  [[ -n $body ]] && args+=(-H 'Content-Type: application/json' --data-binary "$body")
  got=$(curl "${args[@]}" "$url" || true)
  if [[ ${got%% *} == 200 ]] && { ((size == 0)) || [[ ${got#* } == "$size" ]]; }; then
    echo ok
  else
    echo "check-failed:status=${got%% *},bytes=${got#* },want=200/$size"
  fi
}

# stop_process PID: ends a process we started and waits for it.
stop_process() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  forget_process "$pid"
}

# forget_process PID: a process of ours that has ended by itself.
forget_process() {
  local kept=() p
  for p in "${started_pids[@]}"; do [[ $p == "$1" ]] || kept+=("$p"); done
  started_pids=("${kept[@]}")
}

stop_all_processes() {
  local i
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
    stop_process "${started_pids[i]}"
  done
}

# process_tree PID: PID and its descendants (nginx's workers).
process_tree() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    process_tree "$child"
  done
}

# cpu_ticks PIDS...: user plus system time of all threads, in clock ticks.
cpu_ticks() {
  local total=0 pid stat fields
  for pid in "$@"; do
    stat=$(cat /proc/"$pid"/stat 2>/dev/null) || continue
    # The command name may hold blanks; the fields after it are fixed.
    read -ra fields <<<"${stat##*) }"
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}

# status_kib FIELD PIDS...: the sum of a /proc/PID/status field (VmRSS, VmHWM).
# For a server of several processes, shared pages count once per process.
status_kib() {
  local field=$1 total=0 pid value
  shift
  for pid in "$@"; do
    value=$(awk -v f="$field:" '$1 == f { print $2 }' /proc/"$pid"/status 2>/dev/null)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

# reset_peak_memory PIDS...: restarts VmHWM from the current resident size.
reset_peak_memory() {
  local pid
  for pid in "$@"; do echo 5 >/proc/"$pid"/clear_refs 2>/dev/null || true; done
}

# make_fixtures: the upstream's answers and the peers' copy of the page.
make_fixtures() {
  mkdir -p "$scratch/upstream/bench" "$scratch/www"
  head -c $((1 << 20)) /dev/urandom >"$scratch/upstream/bench/1MiB"
  head -c $((64 << 20)) /dev/urandom >"$scratch/upstream/bench/64MiB"
  cp -r "$root_dir/static/." "$scratch/www/"
}

seek_body='{"id":1,"second":120}'
seek_answer='{"ok":true}'

# nginx_main_block NAME WORKERS: what every nginx of ours shares: the current
# user, files under $scratch/NAME, no access log, long keep-alive.
nginx_main_block() {
  local name=$1 workers=$2 dir=$scratch/$1
  mkdir -p "$dir/tmp"
  # A master started as root would hand the workers to "nobody".
  [[ $(id -u) == 0 ]] && echo "user $(id -un) $(id -gn);"
  cat <<EOF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  server_tokens off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  sendfile on;
  types { text/html html; text/css css; text/javascript js; application/json json; }
  default_type application/octet-stream;
EOF
}

# write_upstream_conf: the fixed-answer player service on 127.0.0.1:30124.
write_upstream_conf() {
  local list
  list=$(tr -d '\n' <"$bench_dir/upstream/video-list.json")
  {
    nginx_main_block upstream "$workers"
    cat <<EOF
  server {
    listen 127.0.0.1:$upstream_port backlog=4096;
    default_type application/json;
    location = /video/list/ { return 200 '$list'; }
    location = /video/seek/ { return 200 '$seek_answer'; }
    location /bench/ { root $scratch/upstream; }
  }
  # Its count of accepted connections tells how often a relay dialed.
  server {
    listen 127.0.0.1:$upstream_status_port;
    location = /status { stub_status; }
  }
}
EOF
  } >"$scratch/upstream.conf"
}

# upstream_accepts: the connections the upstream has accepted so far, less
# the one this query takes.
upstream_accepts() {
  local n
  n=$(curl -s --max-time 5 "http://127.0.0.1:$upstream_status_port/status" | awk 'NR == 3 { print $1 }')
  echo $((${n:-1} - 1))
}

# write_nginx_peer_conf NAME PORT STREAMING: nginx doing our server's job as
# its users set it up for speed: the page from disk (descriptors cached) and
# /api/ relayed over a keep-alive pool of 256 per worker with 64 KiB proxy
# buffers (with the default of one page nginx streams a large answer at a
# quarter of the speed); STREAMING=1 turns off buffering in both directions,
# as our relay works.
write_nginx_peer_conf() {
  local name=$1 port=$2 streaming=$3 buffering=""
  ((streaming)) && buffering="proxy_buffering off; proxy_request_buffering off;"
  {
    nginx_main_block "$name" "$workers"
    cat <<EOF
  open_file_cache max=1000 inactive=300s;
  upstream player {
    server 127.0.0.1:$upstream_port;
    keepalive 256;
    keepalive_requests 10000000;
    keepalive_timeout 300s;
  }
  server {
    listen 127.0.0.1:$port backlog=4096;
    root $scratch/www;
    autoindex on;
    location /api/ {
      proxy_pass http://player/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffer_size 64k;
      proxy_buffers 8 64k;
      $buffering
    }
  }
}
EOF
  } >"$scratch/$name.conf"
}

# write_caddyfile PORT: caddy doing the same job: file_server (with listings)
# and reverse_proxy with a large idle pool (it keeps 32 per host unless told),
# admin endpoint off.
write_caddyfile() {
  local port=$1
  cat >"$scratch/Caddyfile" <<EOF
{
  admin off
  auto_https off
}
:$port {
  bind 127.0.0.1
  handle_path /api/* {
    reverse_proxy 127.0.0.1:$upstream_port {
      transport http {
        keepalive 300s
        keepalive_idle_conns 1024
        keepalive_idle_conns_per_host 1024
      }
    }
  }
  handle {
    root * $scratch/www
    file_server browse
  }
}
EOF
}

# start_nginx NAME: runs $scratch/NAME.conf in the foreground (master PID).
start_nginx() {
  local name=$1
  start_process "$name" nginx -p "$scratch/$name" -e "$scratch/$name/error.log" \
    -c "$scratch/$name.conf" -g "daemon off;"
}

# start_caddy: caddy with GOMAXPROCS=$workers and its state under $scratch.
start_caddy() {
  mkdir -p "$scratch/caddy-home"
  start_process caddy env HOME="$scratch/caddy-home" XDG_DATA_HOME="$scratch/caddy-home" \
    XDG_CONFIG_HOME="$scratch/caddy-home" GOMAXPROCS="$workers" \
    caddy run --config "$scratch/Caddyfile" --adapter caddyfile
  # env execs caddy, so the PID is caddy's own.
}

# write_h2o_conf PORT: h2o doing the same job: file.dir (with listings) and
# proxy.reverse.url, which keeps its upstream connections alive (for 300 s
# here), with $workers threads and no access log.
write_h2o_conf() {
  local port=$1 dir=$scratch/h2o
  mkdir -p "$dir"
  {
    # Started as root, h2o would hand itself to "nobody".
    [[ $(id -u) == 0 ]] && echo "user: $(id -un)"
    cat <<EOF
num-threads: $workers
pid-file: $dir/h2o.pid
error-log: $dir/error.log
listen:
  host: 127.0.0.1
  port: $port
proxy.timeout.keepalive: 300000
hosts:
  default:
    paths:
      /api/:
        proxy.reverse.url: http://127.0.0.1:$upstream_port/
      /:
        file.dir: $scratch/www
        file.dirlisting: ON
EOF
  } >"$dir/h2o.conf"
}

start_h2o() {
  start_process h2o h2o -c "$scratch/h2o/h2o.conf"
}

# start_upstream: the fixed-answer upstream, once its port is free.
start_upstream() {
  wait_port_free "$upstream_port" 120
  write_upstream_conf
  start_nginx upstream
  upstream_pid=$last_pid
  wait_listening upstream "$upstream_pid" "$upstream_port"
}
