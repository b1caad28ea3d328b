-- POST /tasks with a key never used before. Argument: a prefix unique to this run.
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "prelude.lua")
local prefix = "create"
local counter = 0
function init(args)
  prefix = args[1] or prefix
end
function request()
  counter = counter + 1
  local key = string.format("%s-%d", prefix, counter)
  return wrk.format("POST", "/tasks", common.json_headers, common.body(counter, key, "Created by wrk"))
end
