#pragma once

// A PostgreSQL server of the test's own: initdb and pg_ctl in a temporary
// directory, listening only on a Unix socket in that directory, so no port is
// shared with anyone. PostgreSQL refuses to run as root; as root the server
// runs as "nobody".

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessera::testing {

class Postgres {
 public:
  Postgres() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessera-pg-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("nobody");
      if (pw == nullptr) throw std::runtime_error("no user nobody to run PostgreSQL as");
      if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
      asUser_ = "setpriv --reuid=" + std::to_string(pw->pw_uid) + " --regid=" + std::to_string(pw->pw_gid) +
                " --clear-groups -- ";
    }
    run(asUser_ + bin("initdb") + " -D " + quote(dataDir()) +
        " -U postgres --auth=trust -E UTF8 --no-sync --no-instructions > " + quote(dir_ + "/initdb.log") +
        " 2>&1");
    // A test process that is killed runs no destructor: a watcher stops the
    // server and removes its directory once this process is gone.
    const std::string stop = asUser_ + bin("pg_ctl") + " -D " + quote(dataDir()) + " -m immediate stop";
    const std::string watcher = "while kill -0 " + std::to_string(::getpid()) +
                                " 2>/dev/null; do sleep 1; done; " + stop + "; rm -rf " + quote(dir_);
    run("setsid sh -c " + quote(watcher) + " > /dev/null 2>&1 < /dev/null &");
    Start();
  }
  ~Postgres() {
    if (running_)
      (void)std::system(
          (asUser_ + bin("pg_ctl") + " -D " + quote(dataDir()) + " -m immediate -w stop > /dev/null 2>&1")
              .c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  // Starts the server and waits until it accepts connections.
  void Start() {
    run(asUser_ + bin("pg_ctl") + " -D " + quote(dataDir()) + " -l " + quote(dir_ + "/server.log") + " -o " +
        quote("-k " + dir_ + " -c listen_addresses= -c fsync=off -c max_connections=300") +
        " -w -t 60 start > /dev/null");
    running_ = true;
  }
  // Stops the server; fast mode ends every session at once.
  void Stop() {
    run(asUser_ + bin("pg_ctl") + " -D " + quote(dataDir()) + " -m fast -w -t 60 stop > /dev/null");
    running_ = false;
  }

  // A new, empty database; its connection URL.
  std::string NewDatabase() {
    static std::atomic<int> counter{0};
    const std::string name = "db" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    Sql("postgres", "CREATE DATABASE " + name);
    return Url(name);
  }
  [[nodiscard]] std::string Url(const std::string& db) const {
    return "postgresql:///" + db + "?host=" + dir_ + "&user=postgres";
  }

  // Runs SQL with psql on the database of url (or name); its unaligned output.
  std::string Sql(const std::string& dbOrUrl, const std::string& sql) const {
    const std::string script = dir_ + "/script-" + std::to_string(scripts_++) + ".sql";
    std::ofstream(script) << sql;
    const std::string db = dbOrUrl.starts_with("postgresql:") ? dbOrUrl : Url(dbOrUrl);
    const std::string out = script + ".out";
    const std::string cmd = bin("psql") + " -X -q -At -v ON_ERROR_STOP=1 -d " + quote(db) + " -f " +
                            quote(script) + " > " + quote(out) + " 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    std::filesystem::remove(script);
    std::filesystem::remove(out);
    if (rc != 0) throw std::runtime_error("psql failed: " + ss.str());
    std::string s = ss.str();
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  [[nodiscard]] std::string ServerLog() const {
    std::ifstream in(dir_ + "/server.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  [[nodiscard]] std::string dataDir() const { return dir_ + "/data"; }

  // Debian keeps the server programs out of PATH, under the version's directory.
  static std::string bin(const std::string& name) {
    static const std::string dir = [] {
      std::string best;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        if (std::filesystem::exists(e.path() / "bin" / "initdb") && e.path().string() > best)
          best = e.path().string();
      }
      return best.empty() ? std::string() : best + "/bin/";
    }();
    return dir + name;
  }
  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return out + "'";
  }
  void run(const std::string& cmd) const {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd + "\n" + ServerLog());
  }

  std::string dir_;
  std::string asUser_;
  bool running_ = false;
  mutable int scripts_ = 0;
};

// One server for the whole test program, started on first use.
inline Postgres& SharedPostgres() {
  static Postgres pg;
  return pg;
}

}  // namespace tessera::testing
