-- 90 % GET /tasks/{random seeded id}, 10 % POST /tasks with a new key.
-- Arguments: the number of seeded tasks, a key prefix unique to this run.
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "prelude.lua")
local count = 2000
local prefix = "mixed"
local counter = 0
function init(args)
  count = tonumber(args[1] or count)
  prefix = args[2] or prefix
  math.randomseed(17)
end
function request()
  if math.random(1, 10) == 1 then
    counter = counter + 1
    return common.create(prefix, counter)
  end
  return wrk.format("GET", "/tasks/" .. math.random(1, count))
end
