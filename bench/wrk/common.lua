-- Shared by the workload scripts of bench/run.py: the creation body of the
-- benchmark's task number n (the roles in turn and every other task inactive,
-- like the seeded tasks, always with MintToken data), the POST that creates a
-- new task, and the result line that run.py reads.
local common = {}

local roles = { "ROOT", "DEFAULT_ADMIN_ROLE", "MINT_ADMIN_ROLE", "BURN_ADMIN_ROLE", "COMPLIANCE_ADMIN_ROLE",
  "FEE_ADMIN_ROLE", "FEE_RECIPIENT_ROLE", "UPGRADER_ROLE", "PAUSER_ROLE" }

local function hex(n, count)
  local out = { "0x" }
  for i = 1, count do
    out[#out + 1] = string.format("%x", (n * 2654435761 + i * 40503) % 16)
  end
  return table.concat(out)
end

-- A complete body for POST /tasks (and PUT /tasks/{id}: every field present).
function common.body(n, key, description)
  local index = n - 1
  local data = string.format(
    '{\\"MintToken\\":{\\"amount\\":\\"%d\\",\\"recipient\\":\\"%s\\"}}', 1000000 + n, hex(n + 7, 40))
  return string.format(
    '{"name":"Bench task %06d","description":"%s","role":"%s","key":"%s","address":"%s",' ..
    '"hash":"%s","active":%s,"min_approvals":%d,"data":"%s"}',
    n, description, roles[index % 9 + 1], key, hex(n, 40), hex(n + 13, 64),
    index % 2 == 0 and "true" or "false", 1 + index % 3, data)
end

common.json_headers = { ["Content-Type"] = "application/json" }

-- POST /tasks for the n-th task a script creates, keyed "<prefix>-<n>".
function common.create(prefix, n)
  local key = string.format("%s-%d", prefix, n)
  return wrk.format("POST", "/tasks", common.json_headers, common.body(n, key, "Created by wrk"))
end

function common.done(summary, latency, requests)
  local errors = summary.errors
  io.write(string.format(
    'RESULT {"requests":%d,"duration_us":%d,"bytes":%d,"p50_us":%d,"p99_us":%d,"mean_us":%.1f,' ..
    '"non2xx":%d,"socket_errors":%d}\n',
    summary.requests, summary.duration, summary.bytes, latency:percentile(50), latency:percentile(99),
    latency.mean, errors.status, errors.connect + errors.read + errors.write + errors.timeout))
end

return common
