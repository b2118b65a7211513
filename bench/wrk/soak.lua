-- soak.lua: wrk script for bench/soak. Each connection cycles through a mix
-- of static and relayed requests; every answer must be 200 with a body
-- byte-identical to one of the bodies the page or the upstream holds (read
-- from the files the script is given), and is counted as a mismatch
-- otherwise. Prints one machine-readable line at the end.
local static_dir = os.getenv("SOAK_STATIC")
local upstream_dir = os.getenv("SOAK_UPSTREAM")
local list_file = os.getenv("SOAK_LIST")

local function slurp(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("*a")
  f:close()
  return data
end

-- The mix, by weight: relays of small and large answers, with and without
-- a body, and the page's files.
local mix = {
  {"GET", "/api/video/list/", nil, "relay"},
  {"GET", "/css/main.css", nil, "static"},
  {"POST", "/api/video/seek/", '{"id":1,"second":120}', "relay"},
  {"GET", "/", nil, "static"},
  {"GET", "/api/video/list/", nil, "relay"},
  {"GET", "/js/main.js", nil, "static"},
  {"GET", "/api/bench/256KiB", nil, "relay"},
  {"GET", "/api/video/list/", nil, "relay"},
  {"GET", "/css/video.css", nil, "static"},
  {"GET", "/api/bench/1MiB", nil, "relay"},
}

-- Threads, so that done() can add up their counts.
local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

local expected = {}  -- body length -> list of {body, kind}
local function expect(body, kind)
  local list = expected[#body] or {}
  table.insert(list, {body, kind})
  expected[#body] = list
end

local requests = {}
local next_request = 0
checked_relay, checked_static, mismatches, first_bad = 0, 0, 0, ""

function init(args)
  expect((slurp(list_file):gsub("\n", "")), "relay")
  expect('{"ok":true}', "relay")
  expect(slurp(upstream_dir .. "/bench/256KiB"), "relay")
  expect(slurp(upstream_dir .. "/bench/1MiB"), "relay")
  for _, name in ipairs({"index.html", "css/main.css", "css/video.css", "js/main.js"}) do
    expect(slurp(static_dir .. "/" .. name), "static")
  end
  for i, m in ipairs(mix) do
    local headers = {}
    if m[3] then headers["Content-Type"] = "text/plain" end
    requests[i] = wrk.format(m[1], m[2], headers, m[3])
  end
  -- Connections start at different places in the mix.
  next_request = math.random(#requests) - 1
end

function request()
  next_request = next_request % #requests + 1
  return requests[next_request]
end

function response(status, headers, body)
  local kind = nil
  if status == 200 then
    for _, candidate in ipairs(expected[#body] or {}) do
      if candidate[1] == body then
        kind = candidate[2]
        break
      end
    end
  end
  if kind == "relay" then
    checked_relay = checked_relay + 1
  elseif kind == "static" then
    checked_static = checked_static + 1
  else
    mismatches = mismatches + 1
    if first_bad == "" then first_bad = status .. " with " .. #body .. " bytes" end
  end
end

function done(summary, latency, requests)
  local relay, static, bad, first = 0, 0, 0, ""
  for _, t in ipairs(threads) do
    relay = relay + t:get("checked_relay")
    static = static + t:get("checked_static")
    bad = bad + t:get("mismatches")
    if first == "" then first = t:get("first_bad") end
  end
  local e = summary.errors
  io.write(string.format(
    "SOAK requests=%d socket_errors=%d status_errors=%d mismatches=%d relayed_identical=%d static_identical=%d p99_us=%d first_bad=%q\n",
    summary.requests, e.connect + e.read + e.write + e.timeout, e.status, bad, relay, static,
    latency:percentile(99), first))
end
