// libFuzzer entry for the command line. Input: the arguments after the program name, separated
// by NUL bytes ("-template_dir\0/srv/t/"). Checked: a parse gives one value per flag and never
// reads past the arguments, and quoting always yields a printable, valid UTF-8 text in double
// quotes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/options/options.hpp"

namespace {

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

void checkQuoted(std::string_view text) {
  std::string quoted = tolvane::options::quote(text);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  if (!validUtf8(quoted)) std::abort();
  for (char c : quoted) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::options;
  static constexpr Flag kFlags[] = {
      {"template_dir", "Template directory", "/usr/share/tolvane/templates/"},
      {"v", "Say more", ""},
  };
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (std::size_t at = 0; at <= input.size();) {
    std::size_t end = std::min(input.find('\0', at), input.size());
    args.push_back(input.substr(at, end - at));
    at = end + 1;
  }

  ParseResult result = parse(kFlags, args);
  if (const auto* values = std::get_if<Values>(&result)) {
    if (values->Values.size() != std::size(kFlags) || values->Given.size() != std::size(kFlags) ||
        values->Consumed > args.size()) {
      std::abort();
    }
    for (std::size_t i = 0; i < std::size(kFlags); ++i) {
      if (!values->Given[i] && values->Values[i] != kFlags[i].DefaultValue) std::abort();
      checkQuoted(values->Values[i]);
    }
  } else {
    const Failure& failure = std::get<Failure>(result);
    if (failure.Message.empty() && !failure.ShowUsage) std::abort();
  }
  for (std::string_view arg : args) checkQuoted(arg);
  std::string text = usage(args.front(), kFlags);
  if (!text.starts_with("Usage of ") || text.back() != '\n') std::abort();
  return 0;
}
