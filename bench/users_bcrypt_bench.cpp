// The bound that bcrypt at cost 10 puts on sign-ins: one comparison per
// attempt. Run with as many threads as the server's cores for the ceiling.
#include <benchmark/benchmark.h>

#include "auth/bcrypt.hpp"

namespace {

void BM_BcryptCompareCost10(benchmark::State& state) {
  static const std::string hash = tessera::auth::GenerateFromPassword("admin-pass").value();
  for (auto _ : state) benchmark::DoNotOptimize(tessera::auth::CompareHashAndPassword(hash, "admin-pass"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BcryptCompareCost10)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
