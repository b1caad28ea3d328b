-- Loads common.lua from the directory of the running script.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
common = dofile(here .. "common.lua")
done = common.done
