-- GET /tasks/role/MINT_ADMIN_ROLE?active=true
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "prelude.lua")
wrk.method = "GET"
wrk.path = "/tasks/role/MINT_ADMIN_ROLE?active=true"
