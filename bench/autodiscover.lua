-- wrk script: every request is an Autodiscover POST for an address at the benchmark domain.
--   wrk -t2 -c32 -d10s -s bench/autodiscover.lua http://127.0.0.1:8080/autodiscover/autodiscover.xml
wrk.method = "POST"
wrk.headers["Content-Type"] = "text/xml"
wrk.body = [[<?xml version="1.0" encoding="utf-8"?>
<Autodiscover xmlns="http://schemas.microsoft.com/exchange/autodiscover/outlook/requestschema/2006">
  <Request>
    <EMailAddress>alice@bench.example</EMailAddress>
    <AcceptableResponseSchema>http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a</AcceptableResponseSchema>
  </Request>
</Autodiscover>
]]
