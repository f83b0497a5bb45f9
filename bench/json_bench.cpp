// The JSON reader and writer on records the size of a user and a user list.
#include <benchmark/benchmark.h>

#include "platform/json/json.hpp"

namespace json = tessera::platform::json;

namespace {

// JsonFields ties each JSON key to a member pointer and covers all nine members, so a member added
// here needs a Field of its own as well.
struct User {
  std::int64_t ID = 0;
  std::string IDOAuth, Login, DisplayName, Role;
  bool IsAdmin = false;
  std::string Name, Surname, Password;
  static constexpr auto JsonFields() {
    using namespace json;
    return Fields(Field("id", &User::ID, OmitEmpty), Field("idOAuth", &User::IDOAuth),
                  Field("login", &User::Login), Field("displayName", &User::DisplayName, OmitEmpty),
                  Field("role", &User::Role), Field("isAdmin", &User::IsAdmin, OmitEmpty),
                  Field("name", &User::Name, OmitEmpty), Field("surname", &User::Surname, OmitEmpty),
                  Field("password", &User::Password, OmitEmpty));
  }
};

// Values fill the members by position: 42 goes to ID, "CLIENT" to Role, false to IsAdmin. Swapping
// two string members of User would still compile but put the texts under the wrong keys.
const User sample{42, "oauth|123", "jdoe", "John <Doe>", "CLIENT", false, "John", "Doe", ""};

// Copies sample n times, then numbers the copies from 1: for n = 3 the IDs are 1, 2 and 3.
std::vector<User> users(std::size_t n) {
  std::vector<User> v(n, sample);
  for (std::size_t i = 0; i < n; ++i) v[i].ID = static_cast<std::int64_t>(i + 1);
  return v;
}

void BM_MarshalUser(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::Marshal(sample));
}
BENCHMARK(BM_MarshalUser);

void BM_UnmarshalUser(benchmark::State& state) {
  const std::string text = json::Marshal(sample);
  for (auto _ : state) {
    // A new User per pass keeps values of the previous parse from carrying over. Its construction
    // and destruction are timed along with the parse.
    User u;
    benchmark::DoNotOptimize(json::Unmarshal(text, u));
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_UnmarshalUser);

void BM_UnmarshalUserFoldedNames(benchmark::State& state) {
  // The keys differ from those in JsonFields only in letter case, such as "IDOAUTH" for "idOAuth".
  const std::string text =
      R"({"ID":42,"IDOAUTH":"oauth|123","Login":"jdoe","DisplayName":"John","Role":"CLIENT","Name":"J","Surname":"D"})";
  for (auto _ : state) {
    User u;
    benchmark::DoNotOptimize(json::Unmarshal(text, u));
  }
}
BENCHMARK(BM_UnmarshalUserFoldedNames);

void BM_MarshalUserList(benchmark::State& state) {
  const auto list = users(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::Marshal(list));
}
BENCHMARK(BM_MarshalUserList)->Arg(100);

void BM_UnmarshalUserList(benchmark::State& state) {
  const std::string text = json::Marshal(users(static_cast<std::size_t>(state.range(0))));
  state.SetBytesProcessed(0);
  for (auto _ : state) {
    std::vector<User> v;
    benchmark::DoNotOptimize(json::Unmarshal(text, v));
  }
  // Set after the loop, from the final iteration count: 1000 passes over 9000 bytes report
  // 9,000,000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UnmarshalUserList)->Arg(100);

void BM_MarshalIndentUser(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::MarshalIndent(sample));
}
BENCHMARK(BM_MarshalIndentUser);

}  // namespace

BENCHMARK_MAIN();
