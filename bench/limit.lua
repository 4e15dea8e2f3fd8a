-- wrk script: each thread stops after BENCH_LIMIT replies, so that a run serves a known number of
-- requests (wrk itself still waits for -d before it reports).
--   BENCH_LIMIT=5000 wrk -t2 -c32 -d10s -s bench/limit.lua http://127.0.0.1:8080/...
local limit = tonumber(os.getenv("BENCH_LIMIT") or "0")
local replies = 0

function response(status, headers, body)
  replies = replies + 1
  if limit > 0 and replies >= limit then
    wrk.thread:stop()
  end
end
