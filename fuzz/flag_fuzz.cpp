// The command-line flag parser on argument vectors from the input (NUL
// separated). A parse either fails with a message or leaves the arguments
// after the flags; the flags it reports as given exist; numbers and booleans
// it reads format back to what they were.

#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "platform/flag/flag.hpp"

namespace {

namespace flag = tessera::platform::flag;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessera::fuzz::Input in(data, size);
  std::vector<std::string> args;
  // Each part is copied into a string of its own, so args can be indexed and compared with what
  // the parser leaves over.
  for (auto part : in.Parts('\0')) args.emplace_back(part);

  flag::FlagSet fs("tessera");
  std::string* hostname = fs.String("hostname", "localhost", "`name` of the server");
  int* port = fs.Int("https_port", 443, "HTTPS port to serve on");
  bool* debug = fs.Bool("debug", false, "debug mode");
  fs.Bool("letsencrypt", true, "obtain certificates");
  const auto r = fs.Parse(args);
  // Checked before the result is looked at, because a failed parse must mark the set as parsed
  // too.
  FUZZ_CHECK(fs.Parsed(), "a parse left the set unparsed");
  if (!r) {
    FUZZ_CHECK(!r.error().empty(), "an error without a message");
  } else {
    const auto& rest = fs.Args();
    // This has to come before the loop: args.size() - rest.size() is unsigned and would wrap round
    // if more were left than given.
    FUZZ_CHECK(rest.size() <= args.size(), "more arguments left than given");
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // With five arguments and two left, rest[0] must equal args[3] and rest[1] must equal
      // args[4].
      FUZZ_CHECK(rest[i] == args[args.size() - rest.size() + i], "the arguments left are not the tail");
    }
    // Looks at the last argument consumed. The size test makes sure there is one, and after "--"
    // the rest may start with a dash, so that case is left out.
    if (!rest.empty() && rest.size() < args.size() && args[args.size() - rest.size() - 1] != "--") {
      // A lone "-" and an empty string count as plain arguments; testing for empty first keeps
      // rest[0][0] in range.
      FUZZ_CHECK(rest[0] == "-" || rest[0].empty() || rest[0][0] != '-', "parsing stopped at a flag");
    }
  }
  for (const auto& name : fs.Actual())
    FUZZ_CHECK(fs.Lookup(name) != nullptr, "a flag given that is not defined");
  (void)hostname;
  (void)debug;
  FUZZ_CHECK(fs.Lookup("https_port")->IntValue == *port, "the value pointer and the flag disagree");
  FUZZ_CHECK(!fs.Usage().empty() && !fs.Defaults().empty(), "no usage text");

  for (const auto& a : args) {
    if (const auto v = flag::ParseInt(a)) {
      // The values are compared, not the texts, since an accepted argument need not be spelled the
      // way to_string spells it.
      const auto back = flag::ParseInt(std::to_string(*v));
      FUZZ_CHECK(back && *back == *v, "an integer does not read back from its decimal form");
    } else {
      FUZZ_CHECK(v.error() == "parse error" || v.error() == "value out of range", "an unknown integer error");
    }
    for (int bits : {8, 16, 32}) {
      if (const auto v = flag::ParseInt(a, bits)) {
        // For 8 bits the limits are -128 and 127. The shift is done in 64 bits because 1 << 31
        // does not fit a 32-bit int.
        FUZZ_CHECK(*v >= -(std::int64_t{1} << (bits - 1)) && *v < (std::int64_t{1} << (bits - 1)),
                   "an integer outside its width");
      }
    }
    if (const auto b = flag::ParseBool(a)) {
      FUZZ_CHECK(flag::ParseBool(*b ? "true" : "false") == *b, "a boolean does not read back");
    }
    const auto [word, text] = flag::UnquoteUsage(a);
    FUZZ_CHECK(text.size() <= a.size(), "unquoting made the usage longer");
  }
  return 0;
}
