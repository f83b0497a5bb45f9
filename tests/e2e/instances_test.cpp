// Several instances on one PostgreSQL database: shared users and token key,
// acknowledged writes that survive a killed instance, and a database that goes
// away and comes back while the server runs.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "e2e/users_fixture.hpp"

namespace tessera::e2e {
namespace {

using tessera::testing::Postgres;
using tessera::testing::SharedPostgres;
using users::call;

const std::string seedAdmin =
    "INSERT INTO users (id, id_o_auth, login, display_name, role, is_admin, name, surname, password_hash, "
    "password) VALUES (1, '', 'admin', '', 'ADMIN', false, '', '', '" +
    users::AdminHash + "', '');";

Env on(const std::string& url, Env extra = {}) {
  extra.insert({{"HOSTNAME", "localhost"}, {"DATABASE_URL", url}});
  return extra;
}

// A debug-mode instance on the database that does without the mocks' fixed
// ports, so that several run side by side; keyFile, when given, is its
// configs/tokenskey.json.
struct Instance {
  explicit Instance(const std::string& url, const std::string& keyFile = "", Env extra = {}) {
    if (!keyFile.empty()) dir.Write("configs/tokenskey.json", keyFile);
    auto started = StartOnFreePort(
        dir,
        [](int p) {
          return std::vector<std::string>{"-debug", "-https_port", std::to_string(p)};
        },
        on(url, std::move(extra)));
    port = started.port;
    process = std::move(started.process);
  }
  WorkDir dir;
  int port = 0;
  Process process;
};

TEST(SeveralInstances, ShareUsersAndTheTokenKey) {
  const std::string url = SharedPostgres().NewDatabase();
  Instance a(url);
  Instance b(url);
  SharedPostgres().Sql(url, seedAdmin);

  auto admin = users::signIn(a.port, "admin", users::AdminPassword);
  auto added = call(a.port, "POST", "/api/admin/users/", &admin, R"({"login":"zoe","password":"zoe-pw"})");
  ASSERT_EQ(added.status, 200) << added.body;

  // Added through one, signs in through the other.
  auto zoe = users::signIn(b.port, "zoe", "zoe-pw");
  EXPECT_EQ(users::jsonMember(call(b.port, "GET", "/api/common/WhoAmI", &zoe).body, "login"), "zoe");
  // A token sealed by one opens on the other, in both directions.
  auto list = call(b.port, "GET", "/api/admin/users/", &admin, std::nullopt, Proto::Http2);
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("\"login\":\"zoe\""), std::string::npos) << list.body;
  EXPECT_EQ(call(a.port, "GET", "/api/common/WhoAmI", &zoe).status, 200);

  // The key lives in the database only.
  for (const Instance* s : {&a, &b}) EXPECT_FALSE(fs::exists(s->dir.Path() / "configs" / "tokenskey.json"));
  EXPECT_EQ(SharedPostgres().Sql(url, "SELECT count(*) FROM token_key"), "1");
}

TEST(SeveralInstances, AnExistingKeyFileWins) {
  // 32 bytes of 'A' and of 'B', base64.
  const std::string keyA = R"({"Key":"QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE="})";
  const std::string keyB = R"({"Key":"QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI="})";
  const std::string url = SharedPostgres().NewDatabase();
  // The first instance brings its file: its key becomes the shared one.
  Instance moved(url, keyA);
  Instance added(url);
  Instance other(url, keyB);
  SharedPostgres().Sql(url, seedAdmin);

  auto s = users::signIn(moved.port, "admin", users::AdminPassword);
  EXPECT_EQ(call(added.port, "GET", "/api/common/WhoAmI", &s).status, 200);
  // A file with another key still wins for its instance.
  EXPECT_EQ(call(other.port, "GET", "/api/common/WhoAmI", &s).status, 401);
  auto o = users::signIn(other.port, "admin", users::AdminPassword);
  EXPECT_EQ(call(other.port, "GET", "/api/common/WhoAmI", &o).status, 200);
  EXPECT_EQ(call(moved.port, "GET", "/api/common/WhoAmI", &o).status, 401);
  EXPECT_EQ(moved.dir.Read("configs/tokenskey.json"), keyA);
}

TEST(SeveralInstances, AKilledInstanceLosesNoAcknowledgedWrite) {
  const std::string url = SharedPostgres().NewDatabase();
  auto server = std::make_unique<Instance>(url);
  SharedPostgres().Sql(url, seedAdmin);
  const auto admin = users::signIn(server->port, "admin", users::AdminPassword);
  const int port = server->port;

  constexpr int clients = 50;
  constexpr int killAfter = 120;  // acknowledged additions before the kill
  std::mutex mu;
  std::condition_variable enough;
  std::vector<std::string> acknowledged;
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int n = 0; !stop; ++n) {
        std::string login = "u";
        login += std::to_string(c);
        login += '_';
        login += std::to_string(n);
        auto r = call(port, "POST", "/api/admin/users/", &admin,
                      R"({"login":")" + login + R"(","password":"x"})", c % 2 ? Proto::Http2 : Proto::Http1);
        if (r.status != 200) return;  // the server is gone
        std::lock_guard lock(mu);
        acknowledged.push_back(login);
        if (acknowledged.size() >= killAfter) enough.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(mu);
    enough.wait(lock, [&] { return acknowledged.size() >= killAfter; });
  }
  server->process.Stop(SIGKILL);
  stop = true;
  for (auto& t : threads) t.join();

  const auto stored = Lines(SharedPostgres().Sql(url, "SELECT login FROM users ORDER BY id"));
  const std::set<std::string> logins(stored.begin(), stored.end());
  EXPECT_EQ(logins.size(), stored.size()) << "a login stored twice";
  for (const auto& l : acknowledged) EXPECT_TRUE(logins.contains(l)) << l << " was acknowledged but is lost";
  // Every row is whole: hashed password, numbered in order.
  EXPECT_EQ(SharedPostgres().Sql(url, "SELECT count(*) FROM users WHERE password_hash NOT LIKE '$2a$10$%'"),
            "0");
  EXPECT_EQ(SharedPostgres().Sql(
                url, "SELECT count(*) FROM pg_stat_activity WHERE state LIKE 'idle in transaction%'"),
            "0");

  // A new instance goes on where the killed one stopped.
  server.reset();
  Instance next(url);
  auto s = users::signIn(next.port, "admin", users::AdminPassword);
  auto more = call(next.port, "POST", "/api/admin/users/", &s, R"({"login":"after-kill","password":"x"})");
  EXPECT_EQ(more.status, 200) << more.body;
}

TEST(SeveralInstances, TheDatabaseStopsAndStartsWhileTheServerRuns) {
  Postgres pg;  // its own, so that stopping it disturbs no other test
  const std::string url = pg.NewDatabase();
  Instance server(url);
  pg.Sql(url, seedAdmin);
  auto admin = users::signIn(server.port, "admin", users::AdminPassword);

  struct Case {
    std::string name, method, path;
    const users::Session* session;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"sign-in", "POST", "/Login", nullptr, R"({"login":"admin","password":"admin-pass"})"},
      {"list", "GET", "/api/admin/users/", &admin, std::nullopt},
      {"add", "POST", "/api/admin/users/", &admin, R"({"login":"during","password":"x"})"},
      {"update", "PUT", "/api/admin/users/1", &admin, R"({"login":"admin"})"},
      {"delete", "DELETE", "/api/admin/users/1", &admin, std::nullopt},
  };
  pg.Stop();
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      for (Proto proto : {Proto::Http1, Proto::Http2}) {
        auto r = call(server.port, c.method, c.path, c.session, c.body, proto);
        const std::string name = c.name + " over " + ProtoName(proto);
        // Abandoned (connection closed or stream reset) or a plain 500.
        EXPECT_TRUE(!r.error.empty() || r.status == 500) << name << ": " << r.status << " " << r.body;
      }
    }
  }
  ASSERT_TRUE(server.process.Running());
  EXPECT_NE(server.process.Stderr().find("failed to connect database"), std::string::npos)
      << server.process.Stderr();
  // What needs no database goes on.
  EXPECT_EQ(call(server.port, "GET", "/api/common/WhoAmI", &admin).status, 200);

  pg.Start();
  auto again = users::signIn(server.port, "admin", users::AdminPassword);
  auto added = call(server.port, "POST", "/api/admin/users/", &again, R"({"login":"after","password":"x"})");
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(pg.Sql(url, "SELECT login FROM users ORDER BY id"), "admin\nafter");
}

// Ready only while the database answers: the check asks it, not the pool.
TEST(SeveralInstances, ReadyOnlyWhileTheDatabaseAnswers) {
  Postgres pg;  // its own, so that stopping it disturbs no other test
  Instance server(pg.NewDatabase(), "", Env{{"METRICS_ADDR", "127.0.0.1:0"}});
  const int mport = MetricsPortOf(server.process);
  ASSERT_NE(mport, 0);
  struct Step {
    std::string name;
    std::function<void()> setup;
    long want;
    std::string body;
  };
  const std::vector<Step> steps = {
      {"running", [] {}, 200, "ready\n"},
      {"stopped", [&] { pg.Stop(); }, 503, "user store: connection to server on socket "},
      {"still stopped", [] {}, 503, "user store: connection to server on socket "},
      {"started again", [&] { pg.Start(); }, 200, "ready\n"},
  };
  for (const auto& s : steps) {
    s.setup();
    Request req;
    req.tls = false;
    req.host = "127.0.0.1";
    req.path = "/readyz";
    auto r = Do(mport, req);
    EXPECT_EQ(r.status, s.want) << s.name << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(s.body)) << s.name << ": " << r.body;
  }
  EXPECT_TRUE(server.process.Running());
}

}  // namespace
}  // namespace tessera::e2e
