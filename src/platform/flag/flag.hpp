#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::platform::flag {

// kErrHelp is the error text Parse returns when -h or -help was given and no
// flag of that name is defined.
inline constexpr std::string_view kErrHelp = "flag: help requested";

// Flag is one registered flag. The value lives in the flag so the pointers
// handed out by String/Int/Bool stay valid for the life of the set.
struct Flag {
  // Kind is the type of a flag's value.
  enum class Kind { String, Int, Bool };

  std::string Name;
  std::string Usage;
  std::string DefValue;  // the default in its text form ("443", "true", "./x")
  Kind Type = Kind::String;

  // StringValue, IntValue and BoolValue hold the value; only the one of Type is used.
  std::string StringValue;
  int IntValue = 0;
  bool BoolValue = false;

  // Set parses text into the value; the error is "parse error" or "value out of range".
  std::expected<void, std::string> Set(std::string_view text);
  // IsZeroDefault is true when the default is its type's zero value, which
  // the usage text leaves unsaid.
  [[nodiscard]] bool IsZeroDefault() const;
};

// FlagSet is a set of command-line flags. Registration order is kept; the usage
// text lists flags alphabetically.
class FlagSet {
 public:
  // FlagSet makes an empty set; name heads its usage text.
  explicit FlagSet(std::string name = {}) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // String, Int and Bool define a flag and return a pointer to its value,
  // which holds the default until Parse sets it. Registering a name twice
  // throws std::logic_error.
  std::string* String(std::string name, std::string def, std::string usage);
  int* Int(std::string name, int def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);

  // Parse parses args (without the program name). Stops at the first non-flag
  // argument, at "-" alone, or after "--". Returns the error message, or
  // kErrHelp for -h / -help. Nothing is printed.
  std::expected<void, std::string> Parse(const std::vector<std::string>& args);

  // ParseOrExit parses argv (argv[0] is the program path, which names the set
  // when it has no name yet). On an error prints it and the usage to standard
  // error; on -h / -help prints the usage alone; both end the process with
  // status 2.
  void ParseOrExit(const std::vector<std::string>& argv);
  void ParseOrExit(int argc, char** argv);

  // Usage returns "Usage of <name>:\n" followed by Defaults().
  [[nodiscard]] std::string Usage() const;
  // Defaults returns the usage entry of each flag, in alphabetical order of names.
  [[nodiscard]] std::string Defaults() const;

  // Args returns the arguments left after the flags.
  [[nodiscard]] const std::vector<std::string>& Args() const { return args_; }
  // Parsed is true once Parse has been called.
  [[nodiscard]] bool Parsed() const { return parsed_; }
  // Lookup returns the flag of that name, or nullptr.
  [[nodiscard]] const Flag* Lookup(std::string_view name) const;
  // Actual returns the names of the flags given on the command line, in the order given.
  [[nodiscard]] const std::vector<std::string>& Actual() const { return actual_; }
  // Name returns the set's name, shown in its usage text.
  [[nodiscard]] const std::string& Name() const { return name_; }

 private:
  Flag& add(std::string name, std::string usage, std::string def, Flag::Kind kind);

  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;  // registration order
  std::map<std::string, Flag*, std::less<>> byName_;
  std::vector<std::string> args_;
  std::vector<std::string> actual_;
  bool parsed_ = false;
};

// CommandLine returns the process-wide set, in the manner of a program's command line.
FlagSet& CommandLine();

// String, Int, Bool and ParseOrExit do the same on CommandLine().
inline std::string* String(std::string name, std::string def, std::string usage) {
  return CommandLine().String(std::move(name), std::move(def), std::move(usage));
}
inline int* Int(std::string name, int def, std::string usage) {
  return CommandLine().Int(std::move(name), def, std::move(usage));
}
inline bool* Bool(std::string name, bool def, std::string usage) {
  return CommandLine().Bool(std::move(name), def, std::move(usage));
}
inline void ParseOrExit(int argc, char** argv) { CommandLine().ParseOrExit(argc, argv); }
inline void ParseOrExit(const std::vector<std::string>& argv) { CommandLine().ParseOrExit(argv); }

// UnquoteUsage splits a help text into the back-quoted argument word and the
// text with the back-quotes removed (only the first pair counts).
std::pair<std::string, std::string> UnquoteUsage(std::string_view usage);

// ParseBool parses a boolean strictly: 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
std::expected<bool, std::string> ParseBool(std::string_view s);
// ParseInt parses an integer of at most bits bits, with base prefixes (0x, 0o,
// 0b, leading 0 for octal) and digit-separating underscores; errors "parse
// error" / "value out of range".
std::expected<std::int64_t, std::string> ParseInt(std::string_view s, int bits = 64);

}  // namespace tessera::platform::flag
