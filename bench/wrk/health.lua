-- GET /health
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "prelude.lua")
wrk.method = "GET"
wrk.path = "/health"
