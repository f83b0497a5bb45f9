// Sealing happens once per sign-in; opening happens on every guarded request.
#include <benchmark/benchmark.h>

#include "tokens/tokens.hpp"

namespace json = tessera::platform::json;
namespace tokens = tessera::tokens;

namespace {

// Shaped like the signed-in user's token payload.
struct Identity {
  std::int64_t ID = 0;
  std::string IDOAuth, Login, DisplayName, Role;
  bool IsAdmin = false;
  std::string Name, Surname, URL;
  bool ReadOnly = false;
  std::string SharingUserLogin, XSRFToken;
  // The keys are spelled out rather than derived from the members: ReadOnly is written as
  // "readonly", XSRFToken as "xsrftoken".
  static constexpr auto JsonFields() {
    using namespace json;
    return Fields(Field("id", &Identity::ID, OmitEmpty), Field("idOAuth", &Identity::IDOAuth),
                  Field("login", &Identity::Login), Field("displayName", &Identity::DisplayName, OmitEmpty),
                  Field("role", &Identity::Role), Field("isAdmin", &Identity::IsAdmin, OmitEmpty),
                  Field("name", &Identity::Name, OmitEmpty), Field("surname", &Identity::Surname, OmitEmpty),
                  Field("url", &Identity::URL, OmitEmpty), Field("readonly", &Identity::ReadOnly, OmitEmpty),
                  Field("sharinguserlogin", &Identity::SharingUserLogin, OmitEmpty),
                  Field("xsrftoken", &Identity::XSRFToken));
  }
};

// Filled by position, so the order must follow Identity's members: true lands in IsAdmin, the
// later false in ReadOnly.
const Identity sample{12,     "",    "jdoe", "John Doe", "ADMIN", true,
                      "John", "Doe", "",     false,      "",      "Zq3v0cW1yYbJ8mQ2pL5tHg=="};
// Shared by all benchmarks here, so what CreateToken seals is opened with the same key. It is
// const, and the parallel benchmark calls it from four threads at once.
const tokens::manager m{std::string(32, 'k'), false};

void BM_CreateToken(benchmark::State& state) {
  // Computed once, which keeps the clock read out of the timing.
  const auto exp = std::chrono::system_clock::now() + std::chrono::hours(24);
  for (auto _ : state) benchmark::DoNotOptimize(m.CreateToken(sample, exp));
}
BENCHMARK(BM_CreateToken);

void BM_UnstoreData(benchmark::State& state) {
  // Sealed before the loop, so only opening is timed. The expiry lies a day ahead, well beyond the
  // length of a run.
  const std::string token = *m.CreateToken(sample, std::chrono::system_clock::now() + std::chrono::hours(24));
  // Reports the sealed size next to the timing, since the cost of opening depends on it.
  state.counters["token_bytes"] = static_cast<double>(token.size());
  for (auto _ : state) {
    Identity v;
    auto r = m.unstoreData(token, v);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_UnstoreData);

void BM_UnstoreDataParallel(benchmark::State& state) {
  // Each thread runs this function in full, so each seals a token of its own before the timed loop
  // and shares only the manager.
  const std::string token = *m.CreateToken(sample, std::chrono::system_clock::now() + std::chrono::hours(24));
  for (auto _ : state) {
    Identity v;
    benchmark::DoNotOptimize(m.unstoreData(token, v));
  }
}
BENCHMARK(BM_UnstoreDataParallel)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
