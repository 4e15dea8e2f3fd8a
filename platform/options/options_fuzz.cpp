// libFuzzer entry for the command line. Input: the arguments after the program name, separated
// by NUL bytes ("-template_dir\0/srv/t/"), parsed with positional arguments ending the flags and
// standing anywhere. Checked: a parse gives one value per flag, none to the on/off flag, and never
// reads past the arguments; a failure names an argument it was given; quoting always yields a
// printable, valid UTF-8 text in double quotes.
#include <algorithm>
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
      {"v", "Say more", "", FlagKind::onOff},
  };
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (std::size_t at = 0; at <= input.size();) {
    std::size_t end = std::min(input.find('\0', at), input.size());
    args.push_back(input.substr(at, end - at));
    at = end + 1;
  }

  for (Positionals mode : {Positionals::endFlags, Positionals::anywhere}) {
    ParseResult result = parse(kFlags, args, mode);
    if (const auto* parsed = std::get_if<ParsedFlags>(&result)) {
      if (parsed->Values.size() != std::size(kFlags) || parsed->Given.size() != std::size(kFlags) ||
          parsed->Consumed > args.size() || parsed->Positional.size() > args.size()) {
        std::abort();
      }
      for (std::size_t i = 0; i < std::size(kFlags); ++i) {
        if (!parsed->Given[i] && parsed->Values[i] != kFlags[i].DefaultValue) std::abort();
        checkQuoted(parsed->Values[i]);
      }
      // An on/off flag never takes a value.
      if (!parsed->All[1].empty() || !parsed->Values[1].empty()) std::abort();
      // Where the flags end, everything after them is positional, as written.
      if (mode == Positionals::endFlags &&
          !std::equal(parsed->Positional.begin(), parsed->Positional.end(),
                      args.begin() + static_cast<std::ptrdiff_t>(parsed->Consumed), args.end())) {
        std::abort();
      }
    } else {
      const Failure& failure = std::get<Failure>(result);
      if (failure.Message.empty() != (failure.Kind == FailureKind::help)) std::abort();
      if (std::find(args.begin(), args.end(), failure.Argument) == args.end()) std::abort();
    }
  }
  for (std::string_view arg : args) checkQuoted(arg);
  std::string text = usage(args.front(), kFlags);
  if (!text.starts_with("Usage of ") || text.back() != '\n') std::abort();
  return 0;
}
