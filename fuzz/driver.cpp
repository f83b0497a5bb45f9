// A small stand-in for libFuzzer's driver, for compilers that cannot build
// with -fsanitize=fuzzer. Linked with one target, it replays every file of
// the corpus directories (or single files) named on the command line, then
// runs a fixed number of mutations of that corpus through the target. There
// is no coverage feedback: the mutations are blind but reproducible, since the
// seed is fixed. A crash, a sanitizer report or a failed invariant ends the
// process abnormally, after the input that caused it has been written to
// crash-<hash> (see -artifact_prefix) and printed in hex.
//
// Options (libFuzzer spelling, so the same command lines work with both):
//   -runs=N              mutated inputs to run (default 20000; 0 replays only)
//   -seed=S              random seed (default 1)
//   -max_len=L           longest mutated input (default 4096)
//   -max_total_time=T    stop the mutation phase after T seconds (0: no limit)
//   -dict=FILE           tokens to insert, libFuzzer dictionary format
//   -artifact_prefix=P   where crash inputs are written (default ./)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

using Bytes = std::vector<uint8_t>;

// The input being run, kept where the crash handlers can reach it.
const Bytes* current = nullptr;
std::string artifactPrefix = "./";

uint64_t fnv1a(const Bytes& b) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Only async-signal-safe calls: this runs from signal handlers too.
void dumpCurrent() {
  static volatile sig_atomic_t dumped = 0;
  if (current == nullptr || dumped) return;
  dumped = 1;
  char name[4096];
  const int n = std::snprintf(name, sizeof name, "%scrash-%016llx", artifactPrefix.c_str(),
                              static_cast<unsigned long long>(fnv1a(*current)));
  if (n > 0) {
    if (FILE* f = std::fopen(name, "wb")) {
      std::fwrite(current->data(), 1, current->size(), f);
      std::fclose(f);
    }
  }
  std::fprintf(stderr, "\n==fuzz== input of %zu bytes written to %s\n==fuzz== hex: ", current->size(), name);
  for (uint8_t c : *current) std::fprintf(stderr, "%02x", c);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

void onSignal(int sig) {
  dumpCurrent();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void run(const Bytes& input) {
  // Run a copy of exactly the input's size so that a read one past the end
  // lands outside the allocation, where AddressSanitizer sees it.
  current = &input;
  auto* copy = new uint8_t[input.size() == 0 ? 1 : input.size()];
  if (!input.empty()) std::memcpy(copy, input.data(), input.size());
  LLVMFuzzerTestOneInput(input.empty() ? nullptr : copy, input.size());
  delete[] copy;
  current = nullptr;
}

bool readFile(const std::filesystem::path& p, Bytes& out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// Parses one quoted token of a dictionary line: "text" with \\, \" and \xNN.
bool parseDictLine(std::string_view line, Bytes& out) {
  const auto open = line.find('"');
  const auto close = line.rfind('"');
  if (open == std::string_view::npos || close <= open) return false;
  out.clear();
  for (std::size_t i = open + 1; i < close; ++i) {
    if (line[i] != '\\') {
      out.push_back(static_cast<uint8_t>(line[i]));
      continue;
    }
    if (++i >= close) return false;
    if (line[i] == 'x' && i + 2 < close) {
      const std::string hex(line.substr(i + 1, 2));
      out.push_back(static_cast<uint8_t>(std::strtoul(hex.c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(static_cast<uint8_t>(line[i]));
    }
  }
  return !out.empty();
}

class Mutator {
 public:
  Mutator(uint64_t seed, std::size_t maxLen, std::vector<Bytes> dict)
      : rng_(seed), maxLen_(maxLen), dict_(std::move(dict)) {
    // Generic tokens that tend to matter to text parsers.
    for (const char* t :
         {"\"", "\\", "%", "%00",   "%2f",     "%25",     "/",        "..",   "/../",        ";",    "=",
          ",",  ":",  "{", "}",     "[",       "]",       "\r\n",     " ",    "\t",          "null", "true",
          "-",  "+",  "0", "1e999", "\\u0000", "\\ud800", "\xc3\xa9", "\xff", "\xed\xa0\x80"}) {
      generic_.emplace_back(t, t + std::strlen(t));
    }
  }

  Bytes Mutate(const std::vector<Bytes>& corpus) {
    Bytes b = corpus.empty() ? Bytes{} : corpus[pick(corpus.size())];
    const int steps = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < steps; ++i) step(b, corpus);
    if (b.size() > maxLen_) b.resize(maxLen_);
    return b;
  }

 private:
  std::size_t pick(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  void step(Bytes& b, const std::vector<Bytes>& corpus) {
    static constexpr uint8_t interesting[] = {0,   1,   0x7f, 0x80, 0xff, 0xfe, '0',
                                              '9', 'a', 'z',  'A',  '\n', '\r'};
    switch (pick(10)) {
      case 0:  // flip one bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
      case 1:  // set a byte to an interesting value
        if (!b.empty()) b[pick(b.size())] = interesting[pick(sizeof interesting)];
        break;
      case 2:  // set a byte to anything
        if (!b.empty()) b[pick(b.size())] = static_cast<uint8_t>(pick(256));
        break;
      case 3:  // insert random bytes
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), 1 + pick(4),
                 static_cast<uint8_t>(pick(256)));
        break;
      case 4:  // delete a range
        if (!b.empty()) {
          const std::size_t at = pick(b.size());
          const std::size_t n = 1 + pick(std::min<std::size_t>(b.size() - at, 16));
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                  b.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      case 5:  // duplicate a range in place
        if (!b.empty()) {
          const std::size_t at = pick(b.size());
          const std::size_t n = 1 + pick(std::min<std::size_t>(b.size() - at, 32));
          const Bytes part(b.begin() + static_cast<std::ptrdiff_t>(at),
                           b.begin() + static_cast<std::ptrdiff_t>(at + n));
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), part.begin(), part.end());
        }
        break;
      case 6:  // splice: head of this one, tail of another
        if (!corpus.empty()) {
          const Bytes& o = corpus[pick(corpus.size())];
          const std::size_t cut = pick(b.size() + 1);
          const std::size_t from = pick(o.size() + 1);
          b.resize(cut);
          b.insert(b.end(), o.begin() + static_cast<std::ptrdiff_t>(from), o.end());
        }
        break;
      case 7:  // insert a token of the target's dictionary
      case 8: {
        const auto& list = (!dict_.empty() && pick(3) != 0) ? dict_ : generic_;
        const Bytes& t = list[pick(list.size())];
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), t.begin(), t.end());
        break;
      }
      default:  // change a run of digits-like bytes: bump a byte by a small amount
        if (!b.empty()) {
          const std::size_t at = pick(b.size());
          b[at] = static_cast<uint8_t>(b[at] + static_cast<int>(pick(7)) - 3);
        }
        break;
    }
  }

  std::mt19937_64 rng_;
  std::size_t maxLen_;
  std::vector<Bytes> dict_;
  std::vector<Bytes> generic_;
};

bool option(std::string_view arg, std::string_view name, std::string& value) {
  if (arg.size() <= name.size() + 1 || arg.substr(0, name.size()) != name || arg[name.size()] != '=')
    return false;
  value = std::string(arg.substr(name.size() + 1));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  uint64_t runs = 20000, seed = 1;
  std::size_t maxLen = 4096;
  double maxTime = 0;
  std::vector<Bytes> dict;
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string v;
    if (option(arg, "-runs", v)) {
      runs = std::strtoull(v.c_str(), nullptr, 10);
    } else if (option(arg, "-seed", v)) {
      seed = std::strtoull(v.c_str(), nullptr, 10);
    } else if (option(arg, "-max_len", v)) {
      maxLen = std::strtoull(v.c_str(), nullptr, 10);
    } else if (option(arg, "-max_total_time", v)) {
      maxTime = std::strtod(v.c_str(), nullptr);
    } else if (option(arg, "-artifact_prefix", v)) {
      artifactPrefix = v;
    } else if (option(arg, "-dict", v)) {
      std::ifstream f(v);
      if (!f) {
        std::fprintf(stderr, "cannot read dictionary %s\n", v.c_str());
        return 2;
      }
      std::string line;
      Bytes token;
      while (std::getline(f, line)) {
        if (!line.empty() && line[0] != '#' && parseDictLine(line, token)) dict.push_back(token);
      }
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    } else {
      inputs.emplace_back(arg);
    }
  }

  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(dumpCurrent);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, onSignal);

  // Replay: every seed first, in a stable order.
  std::vector<Bytes> corpus;
  for (const auto& in : inputs) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    if (std::filesystem::is_directory(in, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(in, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(in);
    }
    for (const auto& f : files) {
      Bytes b;
      if (!readFile(f, b)) {
        std::fprintf(stderr, "cannot read %s\n", f.c_str());
        return 2;
      }
      run(b);
      corpus.push_back(std::move(b));
    }
  }
  std::fprintf(stderr, "replayed %zu inputs\n", corpus.size());

  Mutator m(seed, maxLen, std::move(dict));
  const auto start = std::chrono::steady_clock::now();
  uint64_t done = 0;
  for (; done < runs; ++done) {
    if (maxTime > 0 && (done & 63) == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > maxTime) {
      break;
    }
    run(m.Mutate(corpus));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "ran %llu mutated inputs in %.2f s (%.0f exec/s), seed %llu\n",
               static_cast<unsigned long long>(done), secs, secs > 0 ? static_cast<double>(done) / secs : 0.0,
               static_cast<unsigned long long>(seed));
  return 0;
}
