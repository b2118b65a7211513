# report.awk: turns bench/run's raw figures into RESULTS.md: the targets,
# the memory summary and one table per scenario, each figure beside its ratio
# to nginx's in the same run. Input: servers.tsv, then results.tsv (both
# tab-separated); run details come in -v variables.

FNR == NR {
  # server, label, idle resident KiB, processes
  nservers++
  order[nservers] = $1
  label[$1] = $2
  idle_kib[$1] = $3
  procs[$1] = $4
  next
}

{
  key = $1 SUBSEP $2 SUBSEP $3
  state[key] = $4
  if ($4 != "ok") next
  seconds = $7 / 1e6
  completed[key] = $5
  rate[key] = $5 / seconds
  mibps[key] = $6 / seconds / 1048576
  p50[key] = $10 / 1000
  p99[key] = $11 / 1000
  errors[key] = $8 + $9
  cpu[key] = $5 > 0 ? ($12 / clk_tck) / $5 * 10000 : 0
  peak[key] = $13 / 1024
  dials[key] = $5 > 0 ? $14 / $5 * 1000 : 0
  growth[key] = ($13 - $15) / 1024  # peak above what the row started with
}

function ms(v) { return v < 10 ? sprintf("%.3f", v) : sprintf("%.1f", v) }

# with_ratio(text, value, reference): "text ×ratio" against nginx's figure.
function with_ratio(text, v, ref) {
  if (ref == "" || ref == 0) return text
  return sprintf("%s ×%.2f", text, v / ref)
}

# ok(key): a measured row (never creates an entry, unlike state[key]).
function ok(key) {
  return (key in state) && state[key] == "ok"
}

function has(server, scenario, conns) {
  return ok(server SUBSEP scenario SUBSEP conns)
}

BEGIN {
  nscenarios = split("css index listing list seek 1m 64m", scenarios, " ")
  title["css"] = "Static GET /css/main.css"
  title["index"] = "Static GET / (index.html)"
  title["listing"] = "Static GET /css/ (directory listing)"
  title["list"] = "Relayed GET /api/video/list/ (1.4 KB JSON)"
  title["seek"] = "Relayed POST /api/video/seek/ (small JSON body and answer)"
  title["1m"] = "Relayed 1 MiB answer"
  title["64m"] = "Relayed 64 MiB answer"
  throughput["1m"] = 1
  throughput["64m"] = 1
  nconns = split("1 64 512", conns_list, " ")
  relayed["list"] = relayed["seek"] = relayed["1m"] = relayed["64m"] = 1
  ntargets = 0
}

# target(text, measured, met): one line of the targets table; met is 1, 0
# or -1 when a figure is missing.
function target(text, measured, met) {
  ntargets++
  target_text[ntargets] = text
  target_measured[ntargets] = measured
  target_ok[ntargets] = (met < 0) ? "no figure" : (met ? "met" : "**missed**")
}

function compare_rate(text, scenario, conns, peer, factor,    q, p) {
  q = "quorrel" SUBSEP scenario SUBSEP conns
  p = peer SUBSEP scenario SUBSEP conns
  if (!ok(q) || !ok(p)) { target(text, "", -1); return }
  target(text, sprintf("%.0f vs %s %.0f (×%.2f)", rate[q], peer, rate[p], rate[q] / rate[p]),
         rate[q] >= factor * rate[p])
}

# compare_best(text, scenario, conns): req/s at least the fastest peer's.
function compare_best(text, scenario, conns,    q, i, s, k, best, who) {
  q = "quorrel" SUBSEP scenario SUBSEP conns
  best = -1
  for (i = 1; i <= nservers; i++) {
    s = order[i]
    if (s == "quorrel" || s ~ /^quorrel-/ || s == "direct") continue
    k = s SUBSEP scenario SUBSEP conns
    if (ok(k) && rate[k] > best) { best = rate[k]; who = s }
  }
  if (!ok(q) || best <= 0) { target(text, "", -1); return }
  target(text, sprintf("%.0f vs %s %.0f (×%.2f)", rate[q], who, best, rate[q] / best), rate[q] >= best)
}

# compare_stream(text, scenario, conns): MiB/s at least streaming nginx's.
function compare_stream(text, scenario, conns,    q, p) {
  q = "quorrel" SUBSEP scenario SUBSEP conns
  p = "nginx-stream" SUBSEP scenario SUBSEP conns
  if (!ok(q) || !ok(p)) { target(text, "", -1); return }
  target(text, sprintf("%.0f vs %.0f (×%.2f)", mibps[q], mibps[p], mibps[q] / mibps[p]), mibps[q] >= mibps[p])
}

function compare_low(text, scenario, conns, what,    q, p, vq, vp) {
  q = "quorrel" SUBSEP scenario SUBSEP conns
  p = "nginx" SUBSEP scenario SUBSEP conns
  if (!ok(q) || !ok(p)) { target(text, "", -1); return }
  vq = what == "p99" ? p99[q] : cpu[q]
  vp = what == "p99" ? p99[p] : cpu[p]
  target(text, sprintf("%.3f vs nginx %.3f (×%.2f)", vq, vp, vp > 0 ? vq / vp : 0), vq <= vp)
}

function evaluate_targets(    i, c, worst, k, s, n, grow) {
  compare_best("Static GET /css/main.css, 64 connections: req/s ≥ the fastest peer", "css", 64)
  compare_best("Static GET /, 64 connections: req/s ≥ the fastest peer", "index", 64)
  compare_low("Static GET /css/main.css, 64 connections: p99 (ms) ≤ nginx", "css", 64, "p99")
  compare_low("Static GET /, 64 connections: p99 (ms) ≤ nginx", "index", 64, "p99")
  compare_rate("Relayed GET, 1 connection: req/s ≥ 1.1 × nginx", "list", 1, "nginx", 1.1)
  compare_rate("Relayed POST, 1 connection: req/s ≥ 1.1 × nginx", "seek", 1, "nginx", 1.1)
  compare_rate("Relayed GET, 64 connections: req/s ≥ nginx", "list", 64, "nginx", 1)
  compare_rate("Relayed GET, 512 connections: req/s ≥ nginx", "list", 512, "nginx", 1)
  compare_rate("Relayed POST, 64 connections: req/s ≥ nginx", "seek", 64, "nginx", 1)
  compare_stream("Relayed 1 MiB, 1 connection: MiB/s ≥ nginx with buffering off", "1m", 1)
  compare_stream("Relayed 1 MiB, 64 connections: MiB/s ≥ nginx with buffering off", "1m", 64)
  compare_stream("Relayed 64 MiB, 1 connection: MiB/s ≥ nginx with buffering off", "64m", 1)
  compare_stream("Relayed 64 MiB, 64 connections: MiB/s ≥ nginx with buffering off", "64m", 64)
  for (c = 1; c <= 2; c++) {
    compare_low("CPU s per 10,000 relayed GETs, " conns_list[c] " conn.: ≤ nginx", "list", conns_list[c], "cpu")
    compare_low("CPU s per 10,000 relayed POSTs, " conns_list[c] " conn.: ≤ nginx", "seek", conns_list[c], "cpu")
  }
  if ("quorrel" in idle_kib)
    target("Idle resident memory < 8 MiB", sprintf("%.1f MiB", idle_kib["quorrel"] / 1024),
           idle_kib["quorrel"] < 8 * 1024)
  else
    target("Idle resident memory < 8 MiB", "", -1)
  worst = -1
  for (i = 1; i <= nscenarios; i++) {
    k = "quorrel" SUBSEP scenarios[i] SUBSEP 64
    if (ok(k) && peak[k] > worst) { worst = peak[k]; s = scenarios[i] }
  }
  if (worst >= 0)
    target("Peak resident memory over the 64-connection runs < 32 MiB",
           sprintf("%.1f MiB (in %s)", worst, s), worst < 32)
  else
    target("Peak resident memory over the 64-connection runs < 32 MiB", "", -1)
  for (c = 1; c <= 2; c++) {
    n = conns_list[c]
    text = "Memory does not grow with body size (peak above the run's start, 64 MiB vs 1 MiB, " n " conn.; < 8 MiB more)"
    if (has("quorrel", "1m", n) && has("quorrel", "64m", n)) {
      grow = growth["quorrel", "64m", n] - growth["quorrel", "1m", n]
      target(text, sprintf("%.1f vs %.1f MiB", growth["quorrel", "64m", n], growth["quorrel", "1m", n]), grow < 8)
    } else
      target(text, "", -1)
  }
  errs = 0; runs = 0
  for (k in state) {
    split(k, parts, SUBSEP)
    if (parts[1] == "quorrel") { runs++; if (!ok(k) || errors[k] > 0) errs++ }
  }
  target("No errors and no failed answer checks", sprintf("%d of %d runs with errors", errs, runs),
         runs > 0 && errs == 0)
}

function scenario_table(scenario,    c, n, i, s, k, ref, text, got) {
  got = 0
  for (c = 1; c <= nconns; c++)
    for (i = 1; i <= nservers; i++)
      if ((order[i] SUBSEP scenario SUBSEP conns_list[c]) in state) got = 1
  if (!got) return
  printf "\n## %s\n\n", title[scenario]
  printf "| conn. | server | %s | p50 ms | p99 ms | errors | CPU s / 10k req | peak MiB |%s\n",
         throughput[scenario] ? "MiB/s" : "req/s", relayed[scenario] ? " dials / 1k req |" : ""
  print "|---:|---|---:|---:|---:|---:|---:|---:|" (relayed[scenario] ? "---:|" : "")
  for (c = 1; c <= nconns; c++) {
    n = conns_list[c]
    ref = "nginx" SUBSEP scenario SUBSEP n
    if (!ok(ref)) ref = ""
    for (i = 1; i <= nservers; i++) {
      s = order[i]
      k = s SUBSEP scenario SUBSEP n
      if (!(k in state)) continue
      if (!ok(k)) {
        printf "| %s | %s | %s | | | | | |%s\n", n, label[s], state[k], relayed[scenario] ? " |" : ""
        continue
      }
      if (throughput[scenario])
        text = with_ratio(sprintf("%.0f", mibps[k]), mibps[k], ref == "" ? "" : mibps[ref])
      else
        text = with_ratio(sprintf("%.0f", rate[k]), rate[k], ref == "" ? "" : rate[ref])
      # A run in which no answer completed has bytes but no latency or cost per request.
      if (completed[k] > 0) {
        p50_text = with_ratio(ms(p50[k]), p50[k], ref == "" ? "" : p50[ref])
        p99_text = with_ratio(ms(p99[k]), p99[k], ref == "" ? "" : p99[ref])
        cpu_text = with_ratio(sprintf("%.3f", cpu[k]), cpu[k], ref == "" ? "" : cpu[ref])
      } else {
        p50_text = p99_text = cpu_text = "no answer completed"
      }
      printf "| %s | %s | %s | %s | %s | %d | %s | %s |%s\n", n, label[s], text,
             p50_text, p99_text, errors[k], cpu_text,
             with_ratio(sprintf("%.1f", peak[k]), peak[k], ref == "" ? "" : peak[ref]),
             relayed[scenario] ? sprintf(" %.1f |", dials[k]) : ""
    }
  }
}

END {
  print "# Benchmark results"
  print ""
  print "Latest run of `bench/run`, " date ", quorrel at commit " commit "."
  print ""
  print "- Machine: " machine "; load average after the run: " load "."
  print "- Peers: " versions "."
  print "- Settings: " settings "."
  print "- All traffic on 127.0.0.1. The upstream is nginx with fixed answers on 127.0.0.1:30124."
  print ""
  print "Figures: requests per second (MiB/s for the 1 MiB and 64 MiB answers); latency percentiles"
  print "from wrk; errors are socket errors (connect, read, write, timeout) plus answers of 400 and"
  print "above, and a curl check before every run verifies status 200 and the body's length; CPU is"
  print "user plus system time of the server's processes (from /proc/PID/stat) per 10,000 requests;"
  print "peak is VmHWM over the warm-up and the run (reset before through /proc/PID/clear_refs)."
  print "For nginx, memory is summed over master and workers, so shared pages count once per"
  print "process. `×` is the ratio to nginx's figure in the same run and row group (lower is better"
  print "for latency, CPU and memory). Dials are the connections the upstream accepted during the"
  print "measured run per 1,000 requests (for the direct row, wrk's own connections)."
  print "Run-to-run noise is about 15%: compare ratios within a run."

  evaluate_targets()
  print ""
  print "## Targets (quorrel)"
  print ""
  print "| target | measured | |"
  print "|---|---|---|"
  for (i = 1; i <= ntargets; i++)
    printf "| %s | %s | %s |\n", target_text[i], target_measured[i], target_ok[i]

  print ""
  print "## Memory"
  print ""
  print "| server | processes | idle RSS MiB | peak MiB, 64-conn. runs | peak MiB, 1 MiB / 64 MiB answer, 1 conn. | peak MiB, 1 MiB / 64 MiB answer, 64 conn. |"
  print "|---|---:|---:|---:|---:|---:|"
  for (i = 1; i <= nservers; i++) {
    s = order[i]
    worst = -1
    for (j = 1; j <= nscenarios; j++) {
      k = s SUBSEP scenarios[j] SUBSEP 64
      if (ok(k) && peak[k] > worst) worst = peak[k]
    }
    one = has(s, "1m", 1) && has(s, "64m", 1) ? sprintf("%.1f / %.1f", peak[s, "1m", 1], peak[s, "64m", 1]) : ""
    many = has(s, "1m", 64) && has(s, "64m", 64) ? sprintf("%.1f / %.1f", peak[s, "1m", 64], peak[s, "64m", 64]) : ""
    worst_text = (worst >= 0) ? sprintf("%.1f", worst) : ""
    printf "| %s | %d | %s | %s | %s | %s |\n", label[s], procs[s],
           with_ratio(sprintf("%.1f", idle_kib[s] / 1024), idle_kib[s], idle_kib["nginx"]),
           worst_text, one, many
  }
  if (variant_note != "")
    print "\nThe benchmark-only build with a larger idle pool: " variant_note "."

  for (i = 1; i <= nscenarios; i++) scenario_table(scenarios[i])
}
