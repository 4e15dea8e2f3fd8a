// libFuzzer entry for host names and the search list. Input: the first byte's low four bits are
// ndots; then the name, and after each "\n" one search domain. Checked: a name called valid keeps
// the documented rules, and every name to query is the name itself or the name under a domain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dns/host_name.hpp"

namespace {

bool allowedByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

void checkValid(std::string_view name) {
  std::string_view body = name;
  if (!body.empty() && body.back() == '.') body.remove_suffix(1);
  if (body.empty() || body.size() > 253) std::abort();
  if (body.front() == '.' || body.find("..") != std::string_view::npos) std::abort();
  bool onlyDigits = true;
  std::size_t label = 0;
  for (char c : body) {
    if (!allowedByte(c)) std::abort();
    if (c != '.' && (c < '0' || c > '9')) onlyDigits = false;
    label = c == '.' ? 0 : label + 1;
    if (label > 63) std::abort();
  }
  if (onlyDigits) std::abort();
  for (std::size_t at = 0; at <= body.size();) {
    std::size_t end = std::min(body.find('.', at), body.size());
    std::string_view piece = body.substr(at, end - at);
    if (piece.empty() || piece.front() == '-' || piece.back() == '-') std::abort();
    at = end + 1;
  }
  std::string lower(body);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (lower.ends_with(".onion")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::dns;
  if (size == 0) return 0;
  const int ndots = data[0] & 15;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view name = rest.substr(0, rest.find('\n'));
  std::vector<std::string> domains;
  for (std::size_t at = name.size(); at < rest.size();) {
    std::size_t end = std::min(rest.find('\n', at + 1), rest.size());
    domains.emplace_back(rest.substr(at + 1, end - at - 1));
    at = end;
  }

  if (isValidHostName(name)) checkValid(name);

  std::vector<std::string> names = searchNames(name, domains, ndots);
  if (name.empty()) {
    if (!names.empty()) std::abort();
    return 0;
  }
  if (names.empty() || names.size() > domains.size() + 1) std::abort();
  if (name.back() == '.' && (names.size() != 1 || names[0] != name)) std::abort();
  std::size_t bare = 0;
  for (const std::string& candidate : names) {
    if (candidate == name) {
      ++bare;
    } else if (!candidate.starts_with(std::string(name) + ".") || candidate.size() > 253) {
      std::abort();
    }
  }
  if (bare != 1) std::abort();
  return 0;
}
