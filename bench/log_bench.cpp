// Costs of the request log in debug mode: one logged line, quoting a body,
// masking passwords, and a whole request through the middleware.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "log/logger.hpp"
#include "log/middleware.hpp"
#include "platform/http/recorder.hpp"
#include "platform/http/request.hpp"

namespace {

using namespace tessera;

// Lines go to /dev/null instead of the terminal.
struct QuietLogger {
  // Redirects the one global Logger for the lifetime of this object, so a benchmark declares it
  // ahead of its loop and the switch is not timed.
  QuietLogger() {
    fd = ::open("/dev/null", O_WRONLY);
    log::Logger.SetStdout(false);
    log::Logger.SetFileDescriptor(fd);
  }
  ~QuietLogger() {
    // The logger has to let go of the descriptor before it is closed, or it would be left holding
    // a closed number.
    log::Logger.ReleaseFileDescriptor();
    log::Logger.SetStdout(true);
    ::close(fd);
  }
  int fd;
};

void BM_LoggerPrintln(benchmark::State& state) {
  QuietLogger quiet;
  for (auto _ : state) log::Logger.Println("GET", "/api/common/WhoAmI", "192.0.2.1:1234", "Mozilla/5.0");
}
BENCHMARK(BM_LoggerPrintln)->Threads(1)->Threads(4);

// Repeats a 20-byte pattern until n is reached, then cuts to exactly n bytes: 256 takes 13 copies
// (260 bytes) and drops 4. The cut would split the two-byte character if n % 20 were 4; both sizes
// used below leave 16.
std::string body(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "caf\xc3\xa9 \"quoted\"\tline\n";
  return s.substr(0, n);
}

void BM_Quote(benchmark::State& state) {
  std::string b = body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(log::Quote(b));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Quote)->Arg(256)->Arg(64 << 10);

void BM_MaskPasswords(benchmark::State& state) {
  const std::string login = R"({"login":"admin","password":"correct horse battery staple"})";
  for (auto _ : state) benchmark::DoNotOptimize(log::MaskPasswords(login));
}
BENCHMARK(BM_MaskPasswords);

void BM_MiddlewareRequest(benchmark::State& state) {
  QuietLogger quiet;
  auto h = log::Middleware(
      [](platform::http::ResponseWriter& w, platform::http::Request&) { w.WriteHeader(204); });
  const std::string login = R"({"login":"admin","password":"secret"})";
  for (auto _ : state) {
    // Request and recorder are built anew for each pass, so no state carries over, and their cost
    // is part of the result.
    auto req = platform::http::NewRequest("POST", "/Login", login);
    req.Header.Set("User-Agent", "bench");
    platform::http::ResponseRecorder w;
    h(w, req);
  }
}
BENCHMARK(BM_MiddlewareRequest);

}  // namespace

BENCHMARK_MAIN();
