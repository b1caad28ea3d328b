-- GET /tasks/key/{key} for random seeded keys. Argument: the number of seeded tasks.
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "prelude.lua")
local count = 2000
function init(args)
  count = tonumber(args[1] or count)
  math.randomseed(11)
end
function request()
  return wrk.format("GET", string.format("/tasks/key/bench-%06d", math.random(1, count)))
end
