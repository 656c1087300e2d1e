-- wrk script: every request carries the bearer token given in TORVANE_TOKEN.
local token = os.getenv("TORVANE_TOKEN")
if token == nil or token == "" then
  error("TORVANE_TOKEN is not set")
end
wrk.headers["Authorization"] = "Bearer " .. token
