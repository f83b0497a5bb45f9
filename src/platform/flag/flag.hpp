#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::platform::flag {

// Error text returned by Parse when -h or -help was given and no flag of that
// name is defined.
inline constexpr std::string_view kErrHelp = "flag: help requested";

// One registered flag. The value lives in the flag so the pointers handed out
// by String/Int/Bool stay valid for the life of the set.
struct Flag {
  enum class Kind { String, Int, Bool };

  std::string Name;
  std::string Usage;
  std::string DefValue;  // the default in its text form ("443", "true", "./x")
  Kind Type = Kind::String;

  std::string StringValue;
  int IntValue = 0;
  bool BoolValue = false;

  // Parses text into the value; the error is "parse error" or "value out of range".
  std::expected<void, std::string> Set(std::string_view text);
  [[nodiscard]] bool IsZeroDefault() const;
};

// A set of command-line flags. Registration order is kept; the usage text
// lists flags alphabetically.
class FlagSet {
 public:
  explicit FlagSet(std::string name = {}) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns a pointer to the flag's value, which holds the default until
  // Parse sets it. Registering a name twice throws std::logic_error.
  std::string* String(std::string name, std::string def, std::string usage);
  int* Int(std::string name, int def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);

  // Parses args (without the program name). Stops at the first non-flag
  // argument, at "-" alone, or after "--". Returns the error message, or
  // kErrHelp for -h / -help. Nothing is printed.
  std::expected<void, std::string> Parse(const std::vector<std::string>& args);

  // Parses argv (argv[0] is the program path, which names the set when it has
  // no name yet). On an error prints it and the usage to standard error; on
  // -h / -help prints the usage alone; both end the process with status 2.
  void ParseOrExit(const std::vector<std::string>& argv);
  void ParseOrExit(int argc, char** argv);

  // "Usage of <name>:\n" followed by Defaults().
  [[nodiscard]] std::string Usage() const;
  // One entry per flag, in alphabetical order of names.
  [[nodiscard]] std::string Defaults() const;

  // The arguments left after the flags.
  [[nodiscard]] const std::vector<std::string>& Args() const { return args_; }
  [[nodiscard]] bool Parsed() const { return parsed_; }
  // The flag of that name, or nullptr.
  [[nodiscard]] const Flag* Lookup(std::string_view name) const;
  // Names of the flags given on the command line, in the order given.
  [[nodiscard]] const std::vector<std::string>& Actual() const { return actual_; }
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

// The process-wide set, in the manner of a program's command line.
FlagSet& CommandLine();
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

// Splits a help text into the back-quoted argument word and the text with the
// back-quotes removed (only the first pair counts).
std::pair<std::string, std::string> UnquoteUsage(std::string_view usage);

// Strict boolean parsing: 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
std::expected<bool, std::string> ParseBool(std::string_view s);
// Integer parsing with base prefixes (0x, 0o, 0b, leading 0 for octal) and
// digit-separating underscores; errors "parse error" / "value out of range".
std::expected<std::int64_t, std::string> ParseInt(std::string_view s, int bits = 64);

}  // namespace tessera::platform::flag
