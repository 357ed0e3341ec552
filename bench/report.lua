-- wrk script of the end-to-end benchmark: prints one machine-readable line at the end,
--   RESULT <requests/s> <p50 µs> <p99 µs> <errors> <requests>
-- so that bench/run.sh need not parse wrk's human-readable summary. Headers (Host, and
-- "Connection: close" for a new connection per request) come from wrk's -H options.
done = function(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local e = summary.errors
  local errors = e.connect + e.read + e.write + e.status + e.timeout
  io.write(string.format("RESULT %.1f %.1f %.1f %d %d\n", summary.requests / seconds,
    latency:percentile(50), latency:percentile(99), errors, summary.requests))
end
