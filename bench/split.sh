#!/usr/bin/env bash
# Splits a callgrind profile's instructions (each function's own, not its callees') into the
# modules of the service and its libraries, per request:
#   bash bench/split.sh build/bench-results/<time>/callgrind-cfg.out 5000   # the steady state
# The string functions of libc (memcpy, memset, memcmp, memchr) are a module of their own here:
# callgrind_annotate --tree=caller <file> shows whose they are. The last line counts the calls of
# malloc per request.
set -euo pipefail
file="$1" requests="$2"
callgrind_annotate --inclusive=no --threshold=100 "$file" 2>/dev/null |
  awk -v n="$requests" '
    /file:function/ {list = 1; next}
    !list || !/^ *[0-9,]+ / {next}
    {
      v = $1; gsub(",", "", v); f = $0
      if (f ~ /malloc\.c|operator new|operator delete|cfree|_int_(free|malloc)/) m = "allocator (malloc, free, new, delete)"
      else if (f ~ /multiarch\/(mem|str)|string\//) m = "libc string functions (memset, memcpy, memcmp, memchr)"
      else if (f ~ /libexpat|tolvane::xml::/) m = "XML (expat, platform/xml)"
      else if (f ~ /libcares|tolvane::dns::|ares_/) m = "DNS (c-ares, platform/dns)"
      else if (f ~ /tolvane::(logger|logLine|syslogRecord|formatRecord)|requestlog|tolvane::\(anonymous namespace\)::(deliver|sendRecord|sendNow|sendWhenWritable|connectLog|connectNow|appendLogLine|appendHead|appendDecimal|localTimeText|formatLocalTime|Records::)/) m = "log line (requestlog)"
      else if (f ~ /tolvane::text::|renderTemplate|loadTemplate|readTemplateFile|configFor|tolvane::Config/) m = "template load, parse, render (documents, platform/text)"
      else if (f ~ /tolvane::(validateDomain|queryAddress|serveFromQuery|configHandler|autoDiscover|decodeAutodiscover|withOutcome|report|succeeded|notFound|unavailable)|domaincheck/) m = "endpoints, domain check (documents, domaincheck)"
      else if (f ~ /tolvane::url::/) m = "query decoding (platform/url)"
      else if (f ~ /beast::/) m = "Beast (HTTP parser, stream)"
      else if (f ~ /tolvane::http::/) m = "HTTP layer (platform/http)"
      else if (f ~ /boost::asio|awaitable/) m = "Asio (scheduler, reactor, coroutines)"
      else if (f ~ /ld-linux|dl-lookup|dl-new-hash/) m = "dynamic linker (start-up)"
      else if (f ~ /pthread_mutex|libc\.so/) m = "other libc (mutex, syscall wrappers)"
      else m = "other"
      sum[m] += v; total += v
    }
    END {
      for (m in sum) printf "%8.0f  %s\n", sum[m] / n, m | "sort -rn"
      close("sort -rn")
      printf "%8.0f  total (functions above the threshold)\n", total / n
    }'
# malloc calls per request: the calls into glibc's malloc from all its callers (start-up included).
callgrind_annotate --tree=caller "$file" 2>/dev/null |
  awk -v n="$requests" '
    /^$/ {block = ""; next}
    /\*  .*malloc\.c:malloc \[/ {
      count = 0
      k = split(block, lines, "\n")
      for (i = 1; i <= k; i++) {
        if (match(lines[i], /\([0-9,]+x\)/)) {
          c = substr(lines[i], RSTART + 1, RLENGTH - 3); gsub(",", "", c); count += c
        }
      }
      printf "%8.1f  malloc calls per request\n", count / n
      exit
    }
    {block = block "\n" $0}'
