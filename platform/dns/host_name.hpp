// Host-name rules applied before a name is put on the wire, and the order in which a name is
// tried against the resolver's search list.
//
//   if (!dns::isValidHostName(name)) return error;       // no query for "a..b" or "10.0.0.1"
//   for (auto& fqdn : dns::searchNames("mail", {"example.net"}, 1)) { ... }
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::dns {

// True when `name` may be looked up: ASCII letters, digits, "-", "_" and "." only; labels of
// 1..63 bytes not beginning or ending with "-"; at most 253 bytes (254 with the final dot); not
// digits and dots only; not under ".onion".
bool isValidHostName(std::string_view name);

// The names to query for `name`, in order: a name with a final dot alone; otherwise the bare name
// first when it has at least `ndots` dots and last when it has fewer, the search domains between.
std::vector<std::string> searchNames(std::string_view name, const std::vector<std::string>& domains,
                                     int ndots);

}  // namespace tolvane::dns
