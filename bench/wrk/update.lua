-- PUT /tasks/{id} on random seeded ids, keeping each task's key. Argument: the
-- number of seeded tasks.
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "prelude.lua")
local count = 2000
local counter = 0
function init(args)
  count = tonumber(args[1] or count)
  math.randomseed(13)
end
function request()
  local id = math.random(1, count)
  counter = counter + 1
  local body = common.body(id, string.format("bench-%06d", id), "Updated by wrk " .. counter)
  return wrk.format("PUT", "/tasks/" .. id, common.json_headers, body)
end
