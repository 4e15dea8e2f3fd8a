// A small command-line option parser: one or two dashes, text flags with "=value" or the next
// argument as the value, on/off flags that take none, last repeat wins (every repeat is kept too),
// and a usage text. Positional arguments either end the flags or may stand anywhere among them.
// Parsing is pure: the caller prints and exits.
//
//   const options::Flag flags[] = {{"template_dir", "Template directory", "/usr/share/x/"},
//                                  {"q", "Print nothing", "", options::FlagKind::onOff}};
//   auto parsed = options::parse(flags, args);  // ParsedFlags, or Failure{message, showUsage, ...}
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane::options {

enum class FlagKind {
  text,   // takes a value: "-name value" or "-name=value"
  onOff,  // takes none: "-name" turns it on, "-name=value" is refused
};

// One option the program accepts.
struct Flag {
  std::string_view Name;          // without dashes
  std::string_view Usage;         // one-line description
  std::string_view DefaultValue;  // shown in the usage text unless empty; unused for on/off
  FlagKind Kind = FlagKind::text;
};

// What a positional (non-flag) argument does to the flags.
enum class Positionals {
  endFlags,  // the first one ends the flags: it and everything after it are positional
  anywhere,  // they may stand before, between and after flags; only "--" ends the flags
};

// The outcome of a successful parse: one entry per declared flag, in declaration order.
struct ParsedFlags {
  std::vector<std::string> Values;            // the default where the flag was not given
  std::vector<bool> Given;                    // whether the command line set the flag (on/off: on)
  std::vector<std::vector<std::string>> All;  // every value given per text flag, in order
  std::vector<std::string> Positional;        // the arguments that are neither flags nor values
  std::size_t Consumed = 0;  // arguments read as flags, their values and a terminating "--"
                             // (Positionals::anywhere: all of them)
};

enum class FailureKind {
  help,           // -h or -help, not declared as a flag
  badSyntax,      // "---x", "-=x": no name after the dashes
  notDefined,     // a flag that is not declared
  needsArgument,  // a text flag at the end without "=value"
  takesNoValue,   // an on/off flag with "=value"
};

// Why parsing stopped the program. An empty message with showUsage is a request for help.
struct Failure {
  std::string Message;  // one line without its line feed, or empty
  bool ShowUsage = true;
  FailureKind Kind = FailureKind::help;
  std::string Argument;  // the argument at fault as written, for a caller with texts of its own
};

using ParseResult = std::variant<ParsedFlags, Failure>;

// Parses the arguments that follow the program name against the declared flags.
ParseResult parse(std::span<const Flag> flags, std::span<const std::string_view> args,
                  Positionals positionals = Positionals::endFlags);

// The usage text, "Usage of <program>:" and two lines per flag (one for an on/off flag with a
// one-letter name), each line ending in a line feed.
std::string usage(std::string_view program, std::span<const Flag> flags);

// Two flags that are given together or not at all: when only one of them is, the refusal
// "-<first> and -<second> go together: -<missing> is missing"; std::nullopt otherwise.
std::optional<std::string> missingPartner(std::string_view first, bool firstGiven,
                                          std::string_view second, bool secondGiven);

// The text in double quotes with backslash escapes for '"', '\\', control and non-printable
// characters; bytes that are not valid UTF-8 are written as \xNN.
std::string quote(std::string_view text);

}  // namespace tolvane::options
