#include "platform/http/reply_writer.hpp"

namespace tolvane::http {

// Placeholder until the full WHATWG table lands.
std::string_view sniffContentType(std::string_view body) {
  auto text = body.substr(0, 512);
  std::size_t i = text.find_first_not_of(" \t\r\n\f");
  if (i != std::string_view::npos && text.substr(i).starts_with("<?xml")) return "text/xml; charset=utf-8";
  return "text/plain; charset=utf-8";
}

}  // namespace tolvane::http
