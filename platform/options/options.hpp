// A small command-line option parser for string options: one or two dashes, "=value" or the next
// argument as the value, last repeat wins (every repeat is kept too), and a usage text. Parsing is pure: the caller prints and
// exits.
//
//   const options::Flag flags[] = {{"template_dir", "Template directory", "/usr/share/x/"}};
//   auto parsed = options::parse(flags, args);  // Values, or Failure{message, showUsage}
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane::options {

// One string option the program accepts.
struct Flag {
  std::string_view Name;          // without dashes
  std::string_view Usage;         // one-line description
  std::string_view DefaultValue;  // shown in the usage text unless empty
};

// The outcome of a successful parse: one value per declared flag, in declaration order.
struct Values {
  std::vector<std::string> Values;            // the default where the flag was not given
  std::vector<bool> Given;                    // whether the command line set the flag
  std::vector<std::vector<std::string>> All;  // every value given per flag, in order
  std::size_t Consumed = 0;                   // arguments read, including a terminating "--"
};

// Why parsing stopped the program. An empty message with showUsage is a request for help.
struct Failure {
  std::string Message;  // one line without its line feed, or empty
  bool ShowUsage = true;
};

using ParseResult = std::variant<Values, Failure>;

// Parses the arguments that follow the program name against the declared flags.
ParseResult parse(std::span<const Flag> flags, std::span<const std::string_view> args);

// The usage text, "Usage of <program>:" and two lines per flag, each line ending in a line feed.
std::string usage(std::string_view program, std::span<const Flag> flags);

// The text in double quotes with backslash escapes for '"', '\\', control and non-printable
// characters; bytes that are not valid UTF-8 are written as \xNN.
std::string quote(std::string_view text);

}  // namespace tolvane::options
