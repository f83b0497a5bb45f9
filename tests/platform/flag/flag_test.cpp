/*
 * Checks the flag parser from three sides: the usage text, the values and errors that Parse gives
 * for a command line, and the exit status and output of ParseOrExit. Most cases run against
 * ServerFlags and compare with kServerUsage or with a Want that starts from the same defaults.
 * Parsed values arrive through the pointers handed out at registration, so the table tests build a
 * fresh ServerFlags for each case and no value carries over into the next. ParseOrExit may end its
 * process, so it runs in a child whose status and streams are compared. ParseInt, with its
 * optional width, is tested by itself at the end.
 */
#include "platform/flag/flag.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"

// The case tables name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tessera::platform::flag {
namespace {

// The server's own command line, registered in its order.
struct ServerFlags {
  // Must stay the first member: members are initialised in declaration order, and the pointers
  // below get their values by calling into this set.
  FlagSet set{"./tessera"};
  // The backquoted word in the help text names the value in the usage: the line reads
  // "-letsencrypt_cache directory" instead of "string", and the quotes themselves are dropped.
  std::string* letsCacheDir =
      set.String("letsencrypt_cache", "./letsencrypt_cache", "let's encrypt cache `directory`");
  std::string* logFile = set.String("log_file", "", "Optional file to log to, defaults to no file logging");
  int* httpsPort = set.Int("https_port", 443, "HTTPS port to serve on (defaults to 443)");
  int* httpPort = set.Int(
      "http_port", 80, "HTTP port to serve on (defaults to 80), only used to get let's encrypt certificates");
  bool* debugMode =
      set.Bool("debug", false, "Debug mode, disable let's encrypt, enable CORS and more logging");
};

// Flags are listed by name, not in the order they were registered: -debug is registered last and
// printed first. A string default is quoted and a number is not, while the empty log_file and the
// false debug show no default at all. The exit tests compare against this text too, so a changed
// help string or default in ServerFlags has to be repeated here.
const char* const kServerUsage =
    "Usage of ./tessera:\n"
    "  -debug\n"
    "    \tDebug mode, disable let's encrypt, enable CORS and more logging\n"
    "  -http_port int\n"
    "    \tHTTP port to serve on (defaults to 80), only used to get let's encrypt certificates (default 80)\n"
    "  -https_port int\n"
    "    \tHTTPS port to serve on (defaults to 443) (default 443)\n"
    "  -letsencrypt_cache directory\n"
    "    \tlet's encrypt cache directory (default \"./letsencrypt_cache\")\n"
    "  -log_file string\n"
    "    \tOptional file to log to, defaults to no file logging\n";

TEST(FlagSet, UsageTextOfTheServerFlags) {
  ServerFlags f;
  EXPECT_EQ(f.set.Usage(), kServerUsage);
}

// Zero, false and the empty string count as "no default" and print nothing, while true, -3 and a
// non-empty string are shown. A quoted default is escaped, so a tab appears as \t, and the second
// line of a help text gets the same indent as the first.
TEST(FlagSet, UsageShowsNonZeroDefaultsOnly) {
  FlagSet set("prog");
  set.Bool("on", true, "starts on");
  set.Bool("off", false, "starts off");
  set.Int("zero", 0, "no default shown");
  set.Int("neg", -3, "a `count` of things");
  set.String("empty", "", "empty default");
  set.String("quoted", "a\"b\tc", "needs quoting");
  set.String("multi", "", "first line\nsecond line");
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n"
            "  -empty string\n    \tempty default\n"
            "  -multi string\n    \tfirst line\n    \tsecond line\n"
            "  -neg count\n    \ta count of things (default -3)\n"
            "  -off\n    \tstarts off\n"
            "  -on\n    \tstarts on (default true)\n"
            "  -quoted string\n    \tneeds quoting (default \"a\\\"b\\tc\")\n"
            "  -zero int\n    \tno default shown\n");
}

struct Want {
  std::string cache = "./letsencrypt_cache";
  std::string logFile;
  int httpsPort = 443;
  int httpPort = 80;
  bool debug = false;
  std::vector<std::string> rest;
};

TEST(FlagSet, ParseAcceptedForms) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Want want;
  };
  // Numbers take their base from the prefix: 0x1F90 is 8080, 017 is octal for 15 and 0b1_0000 is
  // 16. A flag that needs a value takes the next word even when it looks like a flag, so
  // "-log_file -debug" sets the log file and leaves debug off. Only the first equals sign splits a
  // word, so "-log_file=a=b" yields "a=b".
  const std::vector<Case> cases = {
      {"no arguments", {}, {}},
      {"separate value", {"-https_port", "8443"}, {.httpsPort = 8443}},
      {"equals value", {"-https_port=8443"}, {.httpsPort = 8443}},
      {"double dash", {"--https_port", "8443", "--log_file=x.log"}, {.logFile = "x.log", .httpsPort = 8443}},
      {"value starting with a dash", {"-log_file", "-debug"}, {.logFile = "-debug"}},
      {"empty value with equals", {"-letsencrypt_cache="}, {.cache = ""}},
      {"value holding equals", {"-log_file=a=b"}, {.logFile = "a=b"}},
      {"hex port", {"-http_port=0x1F90"}, {.httpPort = 8080}},
      {"octal port", {"-http_port=017"}, {.httpPort = 15}},
      {"binary and underscores", {"-http_port=0b1_0000"}, {.httpPort = 16}},
      {"decimal underscores", {"-https_port=8_443"}, {.httpsPort = 8443}},
      {"signed", {"-http_port=+81", "-https_port=-1"}, {.httpsPort = -1, .httpPort = 81}},
      {"last one wins", {"-http_port=1", "-http_port=2"}, {.httpPort = 2}},
      {"bool alone", {"-debug"}, {.debug = true}},
      {"bool true", {"-debug=true"}, {.debug = true}},
      {"bool false", {"-debug=false"}, {}},
      {"bool 1", {"--debug=1"}, {.debug = true}},
      {"bool t", {"-debug=t"}, {.debug = true}},
      {"bool TRUE", {"-debug=TRUE"}, {.debug = true}},
      {"bool True then False", {"-debug=True", "-debug=False"}, {}},
      {"bool f", {"-debug=f"}, {}},
      {"bool 0", {"-debug=0"}, {}},
      // A boolean takes no separate word: "false" is positional and ends the flags.
      {"debug then separate false",
       {"-debug", "false", "-https_port", "1"},
       {.debug = true, .rest = {"false", "-https_port", "1"}}},
      {"stops at first positional", {"run", "-debug"}, {.rest = {"run", "-debug"}}},
      {"lone dash is positional", {"-", "-debug"}, {.rest = {"-", "-debug"}}},
      {"double dash ends flags",
       {"-debug", "--", "-https_port=1"},
       {.debug = true, .rest = {"-https_port=1"}}},
  };
  for (const auto& c : cases) {
    ServerFlags f;
    auto r = f.set.Parse(c.args);
    // An assertion that fails here ends the whole test, so the remaining cases are not run; the
    // EXPECT lines below let the loop go on.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(*f.letsCacheDir, c.want.cache) << c.name;
    EXPECT_EQ(*f.logFile, c.want.logFile) << c.name;
    EXPECT_EQ(*f.httpsPort, c.want.httpsPort) << c.name;
    EXPECT_EQ(*f.httpPort, c.want.httpPort) << c.name;
    EXPECT_EQ(*f.debugMode, c.want.debug) << c.name;
    // What follows the flags is kept in order. A "--" is consumed as the end marker and missing
    // from the rest, whereas a lone "-" is itself the first positional word and stays.
    EXPECT_EQ(f.set.Args(), c.want.rest) << c.name;
  }
}

TEST(FlagSet, ParseErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  // Messages name a flag with one dash even when two were typed, so "--nope=1" reports -nope, but
  // a syntax error repeats the word as it was given. 99999999999 would fit in 64 bits, so its
  // range error shows that an Int flag is held to a narrower range. In "08" the leading zero
  // selects octal, where 8 is no digit. Values are escaped inside the quotes, which keeps a
  // message with a newline in the value on one line.
  const std::vector<Case> cases = {
      {"undefined", {"-verbose"}, "flag provided but not defined: -verbose"},
      {"undefined with value", {"--nope=1"}, "flag provided but not defined: -nope"},
      {"not a number", {"-https_port", "abc"}, "invalid value \"abc\" for flag -https_port: parse error"},
      {"empty number", {"-https_port="}, "invalid value \"\" for flag -https_port: parse error"},
      {"too large",
       {"-http_port=99999999999"},
       "invalid value \"99999999999\" for flag -http_port: value out of range"},
      {"bad underscore", {"-http_port=1__0"}, "invalid value \"1__0\" for flag -http_port: parse error"},
      {"bad octal", {"-http_port=08"}, "invalid value \"08\" for flag -http_port: parse error"},
      {"bare prefix", {"-http_port=0x"}, "invalid value \"0x\" for flag -http_port: parse error"},
      {"quoted value", {"-http_port=a\"b\n"}, "invalid value \"a\\\"b\\n\" for flag -http_port: parse error"},
      {"bad boolean", {"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {"empty boolean", {"-debug="}, "invalid boolean value \"\" for -debug: parse error"},
      {"missing argument", {"-log_file"}, "flag needs an argument: -log_file"},
      {"missing argument int", {"-debug", "-https_port"}, "flag needs an argument: -https_port"},
      {"three dashes", {"---debug"}, "bad flag syntax: ---debug"},
      {"equals first", {"-=x"}, "bad flag syntax: -=x"},
      {"double dash equals", {"--=x"}, "bad flag syntax: --=x"},
      {"help", {"-help"}, std::string(kErrHelp)},
      {"h", {"-h"}, std::string(kErrHelp)},
      {"help with double dash", {"--h"}, std::string(kErrHelp)},
  };
  for (const auto& c : cases) {
    ServerFlags f;
    auto r = f.set.Parse(c.args);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
}

// The help error is only for sets without a flag of that name; once "help" is registered, -help
// sets it and Parse succeeds.
TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet set("prog");
  bool* help = set.Bool("help", false, "show help");
  ASSERT_TRUE(set.Parse({"-help"}).has_value());
  EXPECT_TRUE(*help);
}

// Names are unique across types: a String may not reuse the name of an Int.
TEST(FlagSet, RedefinitionThrows) {
  FlagSet set("prog");
  set.Int("port", 1, "");
  EXPECT_THROW(set.String("port", "", ""), std::logic_error);
}

using tessera::testing::ChildResult;
constexpr auto runChild = tessera::testing::RunChild;

TEST(FlagSet, ParseOrExitStatusesAndOutput) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    int status;
    std::string err;
  };
  // The first word is the program path and is not parsed. Help and bad input both exit with 2, but
  // bad input puts its message on a line before the usage, while help prints the usage alone. In
  // the last case "x" ends the flags, so -bogus is never looked up and the status is 0.
  const std::vector<Case> cases = {
      {"valid", {"./tessera", "-debug", "-https_port=8443"}, 0, ""},
      {"help", {"./tessera", "-help"}, 2, kServerUsage},
      {"h after flags", {"./tessera", "-debug", "-h"}, 2, kServerUsage},
      {"undefined",
       {"./tessera", "-x"},
       2,
       std::string("flag provided but not defined: -x\n") + kServerUsage},
      {"bad value",
       {"./tessera", "-https_port", "x"},
       2,
       std::string("invalid value \"x\" for flag -https_port: parse error\n") + kServerUsage},
      {"missing argument",
       {"./tessera", "-log_file"},
       2,
       std::string("flag needs an argument: -log_file\n") + kServerUsage},
      {"positional stops before bad flag", {"./tessera", "x", "-bogus"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto res = runChild([&] {
      ServerFlags f;
      f.set.ParseOrExit(c.argv);
    });
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.err, c.err) << c.name;
    // Usage and errors belong on standard error; standard output stays empty in every case, help
    // included.
    EXPECT_EQ(res.out, "") << c.name;
  }
}

// The set is built without a name here, so the title of the usage can only come from argv[0], path
// included.
TEST(FlagSet, ProgramPathComesFromArgv) {
  auto res = runChild([] {
    FlagSet set;
    set.Int("n", 0, "a number");
    std::vector<std::string> argv = {"/usr/local/bin/tessera", "-h"};
    set.ParseOrExit(argv);
  });
  EXPECT_EQ(res.status, 2);
  EXPECT_EQ(res.err, "Usage of /usr/local/bin/tessera:\n  -n int\n    \ta number\n");
}

TEST(ParseInt, Forms) {
  // A case with a value expects success and leaves err empty; std::nullopt expects the error text
  // in err.
  struct Case {
    std::string name;
    std::string in;
    std::optional<std::int64_t> want;
    std::string err;
  };
  // An underscore may stand between digits or right after a prefix, so 0x_1F is 31, but not at
  // either end. The negative limit has a magnitude one larger than the positive one:
  // 9223372036854775808 is out of range, yet the same digits with a minus are INT64_MIN.
  const std::vector<Case> cases = {
      {"zero", "0", 0, ""},
      {"decimal", "443", 443, ""},
      {"negative", "-17", -17, ""},
      {"hex upper", "0XfF", 255, ""},
      {"octal prefix", "0o17", 15, ""},
      {"underscore after prefix", "0x_1F", 31, ""},
      {"max int64", "9223372036854775807", INT64_MAX, ""},
      {"min int64", "-9223372036854775808", INT64_MIN, ""},
      {"past max", "9223372036854775808", std::nullopt, "value out of range"},
      {"way past max", "99999999999999999999999", std::nullopt, "value out of range"},
      {"sign only", "-", std::nullopt, "parse error"},
      {"space", " 1", std::nullopt, "parse error"},
      {"trailing underscore", "1_", std::nullopt, "parse error"},
      {"leading underscore", "_1", std::nullopt, "parse error"},
      {"binary digit 2", "0b12", std::nullopt, "parse error"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.err) << c.name;
    }
  }
  // The second argument is the width in bits. 2147483648 is one past INT32_MAX and is refused,
  // while its negative is exactly INT32_MIN and fits.
  EXPECT_EQ(ParseInt("2147483648", 32).error(), "value out of range");
  EXPECT_EQ(*ParseInt("-2147483648", 32), INT32_MIN);
}


}  // namespace
}  // namespace tessera::platform::flag
