-- report.lua: wrk script for bench/run. Sends BENCH_BODY as a JSON POST when
-- that variable is set, and prints the run's figures as one machine-readable
-- line for the harness to parse.
local body = os.getenv("BENCH_BODY")
if body and body ~= "" then
  wrk.method = "POST"
  wrk.body = body
  wrk.headers["Content-Type"] = "application/json"
end

function done(summary, latency, requests)
  local e = summary.errors
  -- Latencies are in microseconds; wrk's status errors are answers >= 400.
  io.write(string.format(
    "BENCH requests=%d bytes=%d duration_us=%d socket_errors=%d status_errors=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.bytes, summary.duration,
    e.connect + e.read + e.write + e.timeout, e.status,
    latency:percentile(50), latency:percentile(99)))
end
