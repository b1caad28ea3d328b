-- GET /tasks/{id} for random seeded ids. Argument: the number of seeded tasks.
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "prelude.lua")
local count = 2000
function init(args)
  count = tonumber(args[1] or count)
  math.randomseed(7)
end
function request()
  return wrk.format("GET", "/tasks/" .. math.random(1, count))
end
