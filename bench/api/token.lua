-- wrk script: every request carries the access token of the instance under test.
local tok = os.getenv("KES_TOKEN")
if tok == nil or tok == "" then
  error("KES_TOKEN is not set")
end
wrk.headers["X-Token"] = tok
