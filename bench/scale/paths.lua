-- wrk script: POSTs the JSON body of a file to one path, or to COUNT paths in turn.
--
--   wrk ... -s paths.lua URL -- PATH BODY_FILE [COUNT THREADS]
--
-- Without COUNT every request goes to PATH; with it the requests cycle through PATH1 ..
-- PATH<COUNT>, each of the THREADS wrk threads starting at its own share of the cycle, so
-- the server sees every path equally often. The requests are built once in init. Prints
-- the RESULT line that the webhook benchmark's scripts read.
local next_thread = 0

function setup(thread)
  thread:set("thread_index", next_thread)
  next_thread = next_thread + 1
end

function init(args)
  local path, body_file = args[1], args[2]
  local count, threads = tonumber(args[3] or "0"), tonumber(args[4] or "1")
  local f = assert(io.open(body_file, "rb"))
  local body = f:read("*a")
  f:close()
  local headers = { ["Content-Type"] = "application/json" }
  requests = {}
  if count == 0 then
    requests[1] = wrk.format("POST", path, headers, body)
  else
    for k = 1, count do requests[k] = wrk.format("POST", path .. k, headers, body) end
  end
  position = math.floor((thread_index or 0) * #requests / threads)
end

function request()
  position = position % #requests + 1
  return requests[position]
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_s=%.3f rps=%.1f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f p999_ms=%.3f max_ms=%.3f mean_ms=%.3f err_connect=%d err_read=%d err_write=%d err_status=%d err_timeout=%d\n",
    summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(90) / 1000,
    latency:percentile(99) / 1000, latency:percentile(99.9) / 1000,
    latency.max / 1000, latency.mean / 1000,
    e.connect, e.read, e.write, e.status, e.timeout))
end
