-- POST /tasks with a key never used before. Argument: a prefix unique to this run.
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "prelude.lua")
local prefix = "create"
local counter = 0
function init(args)
  prefix = args[1] or prefix
end
function request()
  counter = counter + 1
  return common.create(prefix, counter)
end
