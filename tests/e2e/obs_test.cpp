// The access log, the metrics and the health checks of the real binary:
// counts against a known mix of requests, read back with Prometheus' own
// text parser, and access logs that never show a secret.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "e2e/support.hpp"
#include "e2e/users_fixture.hpp"

namespace tessera::e2e {
namespace {

namespace json = boost::json;
using users::Session;

// One scrape held in two forms: the parsed maps that the assertions look up and the raw exposition
// that failure messages print. A series without labels still carries braces in its key, as in
// process_open_fds{}, so lookups have to spell them out.
struct Scrape {
  std::map<std::string, double> samples;     // name{sorted labels} -> value
  std::map<std::string, std::string> types;  // family -> type, as the parser names them
  std::string raw;
};

// /metrics, parsed by python3-prometheus-client's text parser.
Scrape scrape(int metricsPort, const WorkDir& dir) {
  Request req;
  req.tls = false;
  req.host = "127.0.0.1";
  req.path = "/metrics";
  auto r = Do(metricsPort, req);
  // The checks in this helper are EXPECT, not ASSERT, because a fatal gtest assertion needs a
  // function that returns void. A failed fetch or parse is therefore recorded while the code runs
  // on, and the pipe handling below has to cope with a null p.
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.Header("content-type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
  dir.Write("scrape.txt", r.body);
  // The shell runs this command, so both paths stand in single quotes to survive spaces. The
  // parser reads the body from the file through stdin.
  const std::string cmd = "/usr/bin/python3 '" TESSERA_SOURCE_DIR "/tests/e2e/parse_metrics.py' < '" +
                          (dir.Path() / "scrape.txt").string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Drains the pipe until fread returns 0, before pclose waits for the parser to exit. With a null
  // pipe the loop body never runs and rc becomes -1, which fails the next check.
  for (std::size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = p != nullptr ? pclose(p) : -1;
  EXPECT_EQ(rc, 0) << "the exposition does not parse:\n" << r.body;
  Scrape s;
  s.raw = r.body;
  for (const auto& line : Lines(out)) {
    if (line.starts_with("# ")) {
      // A type line has the form "# family type". For "# tessera_signins counter" the search from
      // index 2 finds the space at 17, so the family is the 15 characters from index 2 and the
      // type is the rest.
      const auto sp = line.find(' ', 2);
      s.types[line.substr(2, sp - 2)] = line.substr(sp + 1);
    } else if (const auto sp = line.rfind(' '); sp != std::string::npos) {
      // The split is at the last space of the line, because a label value may itself contain
      // spaces while the number after it cannot.
      s.samples[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
    }
  }
  return s;
}

// A missing series reads as 0. A counter that first appears after the baseline scrape thus gets
// its full value as its difference, with no special case.
double value(const Scrape& s, const std::string& series) {
  auto it = s.samples.find(series);
  return it == s.samples.end() ? 0 : it->second;
}

// Waits for what the server does after the answer has left (the access log
// line, the count): polls until want holds or a generous limit passes.
template <class F>
bool eventually(F want) {
  // The condition is tested before the clock, so it runs at least once, and the limit is only
  // looked at after a failed try. A slow condition can overrun the 20 seconds. Conditions run
  // repeatedly, so their side effects, such as sending a request, repeat too.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!want()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::string> logLines(const WorkDir& dir, const std::string& name = "access.log") {
  // A file that does not exist counts as having no lines. This lets callers poll from the start,
  // and also between a rename and the moment the server creates the new file.
  if (!fs::exists(dir.Path() / name)) return {};
  return Lines(dir.Read(name));
}

// The parameter is the ACCESS_LOG_FORMAT value, so the whole request mix runs once per format
// against a freshly seeded server.
class ObservedServer : public ::testing::TestWithParam<std::string> {};

TEST_P(ObservedServer, CountsTheMixSentAndLogsItWithoutSecrets) {
  const std::string format = GetParam();
  auto server = users::startSeededServer(
      {{"ACCESS_LOG", "access.log"}, {"ACCESS_LOG_FORMAT", format}, {"METRICS_ADDR", "127.0.0.1:0"}});
  const int port = server->port;
  const int mport = MetricsPortOf(server->process);
  ASSERT_NE(mport, 0);
  // The seeding sign-in attempt is logged and counted before the baseline.
  ASSERT_TRUE(eventually([&] { return logLines(server->dir).size() == 1; }));
  // Expected counts are differences from this scrape, which takes the seeding sign-in out of the
  // figures. Requests to the main port from here on must go through note, or the totals below no
  // longer match.
  const Scrape before = scrape(mport, server->dir);

  std::map<std::string, double> bodyBytes;  // by route group
  std::map<std::string, int> perGroup;
  // Adds the received body size and one request to the route group. The sizes become the expected
  // tessera_http_response_bytes_total differences, so the server's figure has to equal the body
  // bytes the client saw, without headers.
  auto note = [&](const std::string& group, const Response& r) {
    bodyBytes[group] += static_cast<double>(r.body.size());
    perGroup[group]++;
  };

  // One kind of request made without a session: want is the expected status and times says how
  // often it is sent. Changing times or adding a row also changes the hand-written counts further
  // down.
  struct Case {
    std::string name, method, path, group;
    Proto proto;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    long want;
    int times;
  };
  // These rows add up to 10 requests: 5 static, 3 api and 2 auth. By protocol that is 7 over
  // HTTP/1.1 and 3 over HTTP/2.
  const std::vector<Case> anonymous = {
      {"static over HTTP/1.1", "GET", "/", "static", Proto::Http1, {}, {}, 200, 3},
      {"static over HTTP/2", "GET", "/", "static", Proto::Http2, {}, {}, 200, 2},
      {"no token", "GET", "/api/common/WhoAmI", "api", Proto::Http1, {}, {}, 401, 1},
      {"no token over HTTP/2", "GET", "/api/common/WhoAmI", "api", Proto::Http2, {}, {}, 401, 1},
      {"bad token",
       "GET",
       "/api/common/WhoAmI",
       "api",
       Proto::Http1,
       {{"Cookie", "auth_token=garbage"}},
       {},
       401,
       1},
      {"wrong password",
       "POST",
       "/Login",
       "auth",
       Proto::Http1,
       {},
       R"({"login":"admin","password":"nope"})",
       403,
       2},
  };
  for (const auto& c : anonymous) {
    for (int i = 0; i < c.times; i++) {
      Request req;
      req.method = c.method;
      req.path = c.path;
      req.proto = c.proto;
      req.headers = c.headers;
      req.body = c.body;
      auto r = Do(port, req);
      ASSERT_EQ(r.status, c.want) << c.name << ": " << r.body << r.error;
      note(c.group, r);
    }
  }

  // Two sign-ins, each a POST /Login and a WhoAmI.
  std::vector<Session> sessions;
  for (const std::string login : {"admin", "client"}) {
    auto login1 = users::call(port, "POST", "/Login", nullptr,
                              R"({"login":")" + login + R"(","password":")" + users::AdminPassword + R"("})");
    ASSERT_EQ(login1.status, 200) << login1.body;
    note("auth", login1);
    Session s;
    s.token = CookieValue(SetCookie(login1, "auth_token"));
    s.cookie = "auth_token=" + s.token;
    // The session has no xsrf value yet; WhoAmI has to answer 200 without it, since its body is
    // where the value comes from.
    auto who = users::call(port, "GET", "/api/common/WhoAmI", &s);
    ASSERT_EQ(who.status, 200) << who.body;
    note("api", who);
    s.xsrf = users::jsonMember(who.body, "xsrftoken");
    sessions.push_back(s);
  }
  // These are references into the vector, so nothing may be appended to sessions after this point:
  // a reallocation would leave them dangling.
  const Session& admin = sessions[0];
  const Session& client = sessions[1];

  // A valid session with the wrong role: expected as a 403 and counted under the refusal reason
  // "role".
  auto role = users::call(port, "GET", "/api/admin/users/", &client);
  ASSERT_EQ(role.status, 403) << role.body;
  note("api", role);
  // The cookie goes in as a bare header with no session object, so the request is signed in but
  // carries no XSRF value. It has to be counted as "xsrf" and not as "no_token", although both
  // answer 401.
  auto xsrf = users::call(port, "GET", "/api/admin/users/", nullptr, std::nullopt, Proto::Http1,
                          {{"Cookie", admin.cookie}});
  ASSERT_EQ(xsrf.status, 401) << xsrf.body;
  note("api", xsrf);

  // A token in the query, a cookie, an Authorization header and a Referer
  // that carries the token: none of it may reach the log.
  const std::string secretPath = "/api/common/WhoAmI?token=" + users::queryEscape(admin.token) + "&x=1";
  auto secret = users::call(port, "GET", secretPath, nullptr, std::nullopt, Proto::Http2,
                            {{"Cookie", admin.cookie + "; other=cookie-secret"},
                             {"Authorization", "Bearer " + admin.token},
                             {"Referer", "https://localhost/share?token=" + admin.token + "#x"}});
  ASSERT_EQ(secret.status, 200) << secret.body;
  note("api", secret);

  // Plain bytes on the TLS port: a failed handshake, no request.
  Request plain;
  // The result is dropped and note is not called, because this attempt belongs to no route group.
  // It shows up only as the one failed handshake and leaves the 17 requests and 17 connections
  // unchanged.
  plain.tls = false;
  (void)Do(port, plain);

  const int sent = perGroup["static"] + perGroup["api"] + perGroup["auth"];
  // 5 static, 8 api and 4 auth requests. The check guards the literals below: if the mix changes,
  // it fails here first instead of in a long list of counter mismatches.
  ASSERT_EQ(sent, 17);
  Scrape after;
  // Captures after by reference, so it works on whichever scrape the poll below stored last and is
  // only meaningful once that poll has succeeded.
  auto delta = [&](const std::string& series) { return value(after, series) - value(before, series); };
  // Sums the growth of the request counter over its label combinations and waits for exactly 17. A
  // surplus request never satisfies the equality and ends in the timeout. The scrapes themselves
  // must not be counted, or each retry would move the target.
  ASSERT_TRUE(eventually([&] {
    after = scrape(mport, server->dir);
    double requests = 0;
    for (const auto& [series, v] : after.samples) {
      if (series.starts_with("tessera_http_requests_total{")) requests += v - value(before, series);
    }
    // Both open-connection gauges must also be back to 0, so that the figures compared below come
    // from a server that has finished with the test's connections.
    return requests == sent && value(after, "tessera_connections_open{protocol=\"http/1.1\"}") +
                                       value(after, "tessera_connections_open{protocol=\"h2\"}") ==
                                   0;
  })) << after.raw;

  // The api 4xx count of 5 is two requests without a token, one bad token, one role refusal and
  // one XSRF refusal. HTTP/1.1 has 13 connections: 7 anonymous, 4 for the sign-ins, and the role
  // and XSRF requests. HTTP/2 has 4: 3 anonymous and the one with the secrets. The 17 handshakes
  // rely on a new connection for each request.
  const std::vector<std::pair<std::string, double>> want = {
      {R"(tessera_http_requests_total{group="static",method="GET",status="2xx"})", 5},
      {R"(tessera_http_requests_total{group="api",method="GET",status="4xx"})", 5},
      {R"(tessera_http_requests_total{group="api",method="GET",status="2xx"})", 3},
      {R"(tessera_http_requests_total{group="auth",method="POST",status="4xx"})", 2},
      {R"(tessera_http_requests_total{group="auth",method="POST",status="2xx"})", 2},
      {R"(tessera_http_request_duration_seconds_count{group="static"})", 5},
      {R"(tessera_http_request_duration_seconds_count{group="api"})", 8},
      {R"(tessera_http_request_duration_seconds_count{group="auth"})", 4},
      {R"(tessera_http_request_duration_seconds_bucket{group="api",le="+Inf"})", 8},
      {R"(tessera_http_response_bytes_total{group="static"})", bodyBytes["static"]},
      {R"(tessera_http_response_bytes_total{group="api"})", bodyBytes["api"]},
      {R"(tessera_http_response_bytes_total{group="auth"})", bodyBytes["auth"]},
      {R"(tessera_connections_total{protocol="http/1.1"})", 13},
      {R"(tessera_connections_total{protocol="h2"})", 4},
      {R"(tessera_tls_handshakes_total{outcome="ok"})", 17},
      {R"(tessera_tls_handshakes_total{outcome="failed"})", 1},
      {R"(tessera_guard_refusals_total{reason="no_token"})", 2},
      {R"(tessera_guard_refusals_total{reason="bad_token"})", 1},
      {R"(tessera_guard_refusals_total{reason="expired"})", 0},
      {R"(tessera_guard_refusals_total{reason="xsrf"})", 1},
      {R"(tessera_guard_refusals_total{reason="role"})", 1},
      {R"(tessera_signins_total{method="password",outcome="failure"})", 2},
      {R"(tessera_signins_total{method="password",outcome="success"})", 2},
      {R"(tessera_signins_total{method="oauth2",outcome="success"})", 0},
      {R"(tessera_access_log_dropped_total{})", 0},
  };
  // Exact comparison of doubles works here because the values are small whole numbers, which a
  // double holds without rounding.
  for (const auto& [series, n] : want) EXPECT_EQ(delta(series), n) << series;

  // Families present with their types; the figures that are not counts.
  const std::vector<std::pair<std::string, std::string>> families = {
      {"tessera_http_requests", "counter"},
      {"tessera_http_request_duration_seconds", "histogram"},
      {"tessera_http_response_bytes", "counter"},
      {"tessera_connections_open", "gauge"},
      {"tessera_tls_handshakes", "counter"},
      {"tessera_guard_refusals", "counter"},
      {"tessera_signins", "counter"},
      {"tessera_acme_renewals", "counter"},
      {"tessera_certificate_expiry_seconds", "gauge"},
      {"tessera_access_log_dropped", "counter"},
      {"tessera_worker_lane_queue_length", "gauge"},
      {"tessera_worker_lane_wait_seconds", "histogram"},
      {"tessera_build_info", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_cpu_seconds", "counter"},
      {"process_open_fds", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  // Indexing the map inserts an empty type for a family that is absent, so a missing family fails
  // this comparison just like one with the wrong type.
  for (const auto& [family, type] : families) EXPECT_EQ(after.types[family], type) << family;
  // Each password check (four sign-ins) waited on the worker lane, which is idle again.
  EXPECT_GE(delta("tessera_worker_lane_wait_seconds_count{}"), 4);
  // A gauge is checked by its current value, not by a difference from the baseline.
  EXPECT_EQ(value(after, "tessera_worker_lane_queue_length{}"), 0);
  EXPECT_GT(value(after, "process_resident_memory_bytes{}"), 0);
  EXPECT_GT(value(after, "process_open_fds{}"), 0);
  // The development certificate is valid for a year or so, not expired.
  EXPECT_GT(value(after, R"(tessera_certificate_expiry_seconds{name="localhost"})"), 86400);
  bool buildInfo = false;
  for (const auto& [series, v] : after.samples) {
    // The version is not known to the test, so the series is found by its prefix. One with an
    // empty version label is skipped and leaves buildInfo false.
    if (series.starts_with("tessera_build_info{version=\"") && series != "tessera_build_info{version=\"\"}")
      buildInfo = v == 1;
  }
  EXPECT_TRUE(buildInfo) << after.raw;

  // One line from the seeding sign-in plus one for each of the 17 requests; the failed handshake
  // must not write any. Waiting for the full count first means the secret search below covers the
  // whole mix.
  ASSERT_TRUE(eventually([&] { return logLines(server->dir).size() == 1 + 17; }))
      << server->dir.Read("access.log");
  const std::string log = server->dir.Read("access.log");
  // Besides the secret values, the list holds the cookie name and the "Bearer" scheme, so a header
  // copied into the log is caught even if its value were masked.
  const std::vector<std::string> secrets = {admin.token,          client.token, "garbage",
                                            "cookie-secret",      "auth_token", "Bearer",
                                            users::AdminPassword, "nope"};
  for (const auto& s : secrets)
    EXPECT_EQ(log.find(s), std::string::npos) << "the log shows " << s << ":\n" << log;

  const auto lines = logLines(server->dir);
  int withToken = 0;
  // Both formats are reduced to the same five strings, so that the checks at the end of the loop
  // are written once.
  for (const auto& line : lines) {
    std::string user, target, status, proto, referer;
    if (format == "json") {
      json::value v;
      ASSERT_NO_THROW(v = json::parse(line)) << line;
      const auto& o = v.as_object();
      for (const char* member : {"time", "client", "method", "path", "query", "protocol", "status", "bytes",
                                 "duration_ms", "user", "user_agent", "referer"}) {
        EXPECT_TRUE(o.contains(member)) << member << " missing in " << line;
      }
      EXPECT_EQ(o.at("client").as_string(), "127.0.0.1");
      user = o.at("user").as_string();
      // The path and query are joined again to resemble the request target of the combined format.
      // An empty query leaves a trailing "?", which is why the 401 check below compares only the
      // start of the target.
      target = std::string(o.at("path").as_string()) + "?" + std::string(o.at("query").as_string());
      status = std::to_string(o.at("status").as_int64());
      proto = o.at("protocol").as_string();
      referer = o.at("referer").as_string();
    } else {
      // The groups are user, method, target, protocol, status, bytes, referer, user agent,
      // protocol again and a decimal with three places. The expression is static so that it is
      // compiled once rather than for every line.
      static const std::regex combined(
          R"re(^127\.0\.0\.1 - (\S+) \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "(\S+) (\S+) (\S+)" (\d{3}) (\d+|-) "([^"]*)" "([^"]*)" (\S+) (\d+\.\d{3})$)re");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, combined)) << line;
      // The combined format writes "-" for no user; mapping it to an empty string lets both
      // formats share the check for refused requests.
      user = m[1] == "-" ? "" : m[1].str();
      target = m[3];
      status = m[5];
      proto = m[4];
      EXPECT_EQ(m[9].str(), proto) << line;
      referer = m[7];
    }
    if (target.find("token=") != std::string::npos) {
      withToken++;
      // Only the token's value may be replaced: its name and the following x=1 have to survive. In
      // the referer below, the fragment after the token must survive too.
      EXPECT_EQ(target, "/api/common/WhoAmI?token=***&x=1") << line;
      EXPECT_EQ(user, "admin") << line;
      EXPECT_EQ(status, "200") << line;
      EXPECT_EQ(proto, "HTTP/2.0") << line;
      EXPECT_EQ(referer, "https://localhost/share?token=***#x") << line;
    } else if (status == "401" && target.starts_with("/api/common/WhoAmI")) {
      EXPECT_EQ(user, "") << "a refused request shows no user: " << line;
    }
  }
  // Exactly one line must have taken the token branch. Without this check, a log that dropped the
  // query altogether would skip those assertions and still pass.
  EXPECT_EQ(withToken, 1) << log;
}

// The format doubles as the test name suffix, so a new value has to consist of characters that
// gtest accepts in a test name.
INSTANTIATE_TEST_SUITE_P(Formats, ObservedServer, ::testing::Values("combined", "json"),
                         [](const auto& info) { return info.param; });

// The dashboard and the alert rule in dist/ must name families that the
// server exports, or their panels stay empty without anyone noticing.
TEST(Dist, DashboardAndAlertsNameExportedFamilies) {
  DebugServer server(Env{{"METRICS_ADDR", "127.0.0.1:0"}});
  const int mport = MetricsPortOf(server.process);
  ASSERT_NE(mport, 0);
  const Scrape s = scrape(mport, server.dir);
  auto readDist = [](const std::string& rel) {
    // A file that cannot be opened yields an empty string rather than an error. The JSON parse or
    // the search for the alert expression then fails on it.
    std::ifstream f(std::string(TESSERA_SOURCE_DIR) + "/dist/" + rel);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };
  std::vector<std::string> exprs;
  const json::value dash = json::parse(readDist("grafana/tessera-dashboard.json"));
  for (const auto& panel : dash.at("panels").as_array()) {
    // Panels without a targets member have no queries to check and are passed over.
    if (!panel.as_object().contains("targets")) continue;
    for (const auto& t : panel.at("targets").as_array()) exprs.emplace_back(t.at("expr").as_string());
  }
  // Makes sure that the walk over the panels really found queries; with an empty list the name
  // check below would have little to look at.
  ASSERT_GT(exprs.size(), 10u);
  const std::string alerts = readDist("prometheus/tessera-alerts.yml");
  ASSERT_NE(alerts.find("tessera_certificate_expiry_seconds) < 14 * 24 * 3600"), std::string::npos) << alerts;
  // The alerts file goes in as one text instead of being parsed as YAML, so a matching name
  // anywhere in it is checked, including in comments and descriptions.
  exprs.push_back(alerts);
  // Only names that start with tessera_ or process_ match, which leaves out PromQL functions,
  // labels and metrics from other exporters.
  static const std::regex name(R"(\b((?:tessera|process)_[a-z_]+)\b)");
  std::set<std::string> named;
  for (const auto& e : exprs) {
    for (std::sregex_iterator it(e.begin(), e.end(), name), end; it != end; ++it)
      named.insert((*it)[1].str());
  }
  // Taken by value because the elements of a set are const and the suffix is cut off in place.
  for (std::string n : named) {
    // The parser names counters without _total and histograms without their suffixes.
    for (const std::string suffix : {"_total", "_bucket", "_sum", "_count"}) {
      // For example, tessera_worker_lane_wait_seconds_bucket becomes
      // tessera_worker_lane_wait_seconds, which is the key in types. A gauge name without one of
      // these suffixes stays as it is.
      if (n.ends_with(suffix)) n.resize(n.size() - suffix.size());
    }
    EXPECT_TRUE(s.types.contains(n)) << n << " is not exported";
  }
}

TEST(AccessLog, SighupReopensTheFileForLogrotate) {
  DebugServer server(Env{{"ACCESS_LOG", "access.log"}});
  ASSERT_EQ(Get(server.port, "/?n=first").status, 200);
  ASSERT_TRUE(eventually([&] { return logLines(server.dir).size() == 1; }));
  struct stat st {};
  ASSERT_EQ(stat((server.dir.Path() / "access.log").c_str(), &st), 0);
  // Only the owner may read or write the log. The same mode is checked again after the reopen,
  // since that file is created separately.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Renaming does not affect a descriptor that is already open: the server goes on writing to
  // access.log.1 until it handles the signal, as with logrotate.
  fs::rename(server.dir.Path() / "access.log", server.dir.Path() / "access.log.1");
  server.process.Signal(SIGHUP);
  // Lines written before the writer took the signal still go to the old file.
  int n = 0;
  ASSERT_TRUE(eventually([&] {
    // Each try sends a new numbered request, because the new file only gets a line when there is
    // something to log. n ends up as the number of requests sent after the rename.
    EXPECT_EQ(Get(server.port, "/?n=" + std::to_string(++n)).status, 200);
    return !logLines(server.dir).empty();
  }));
  EXPECT_TRUE(server.process.Running());
  // Read only after the new file has a line, which shows that the writer has switched over, so
  // this copy of the old file can be used for the count below.
  const auto old = logLines(server.dir, "access.log.1");
  ASSERT_FALSE(old.empty());
  EXPECT_NE(old[0].find("/?n=first"), std::string::npos) << old[0];
  ASSERT_EQ(stat((server.dir.Path() / "access.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Every request is in one of the two files, once.
  ASSERT_TRUE(eventually(
      [&] { return old.size() + logLines(server.dir).size() >= static_cast<std::size_t>(n) + 1; }));
  // The total is the n polled requests plus the first one. With n = 3, two lines may still have
  // gone to the old file: 3 there and 1 in the new one make 4. The wait above accepts more than
  // that, so this equality is what catches a duplicated line.
  EXPECT_EQ(logLines(server.dir, "access.log.1").size() + logLines(server.dir).size(),
            static_cast<std::size_t>(n) + 1);
}

// Production on a certificate file: one SIGHUP both reloads the certificate
// (its new expiry shows in the metrics) and reopens the access log.
TEST(AccessLog, OneHangUpReloadsTheCertificateAndReopensTheLog) {
  WorkDir dir;
  auto makeCert = [&](const std::string& name, int days) {
    const std::string cmd =
        "cd '" + dir.Path().string() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days " +
        std::to_string(days) + " -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " + name +
        ".key -out " + name + ".crt >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  // The two lifetimes are far enough apart to tell the certificates by their expiry alone: at most
  // 172800 seconds left for the first, and more than 691200 for the second. Both are made before
  // the server starts, because it needs the first pair at start-up.
  makeCert("served", 2);
  makeCert("next", 9);
  // The redirect listener takes any free port: this test does not use it.
  auto started = StartOnFreePort(
      dir,
      [](int port) {
        return std::vector<std::string>{"-https_port", std::to_string(port), "-http_port", "0"};
      },
      {{"TLS_CERT_FILE", "served.crt"},
       {"TLS_KEY_FILE", "served.key"},
       {"ACCESS_LOG", "access.log"},
       {"METRICS_ADDR", "127.0.0.1:0"}});
  const int https = started.port;
  Process& p = started.process;
  const int mport = MetricsPortOf(p);
  ASSERT_NE(mport, 0);
  const std::string expiry = R"(tessera_certificate_expiry_seconds{name="localhost"})";
  const double before = value(scrape(mport, dir), expiry);
  // The metric gives the seconds left, not a point in time, so a fresh two-day certificate must
  // lie between one and two days.
  EXPECT_GT(before, 86400);
  EXPECT_LE(before, 2 * 86400);

  ASSERT_EQ(Get(https, "/?n=first").status, 200);
  ASSERT_TRUE(eventually([&] { return logLines(dir).size() == 1; }));
  fs::rename(dir.Path() / "access.log", dir.Path() / "access.log.1");
  // The certificate and the key are replaced one after the other and do not match in between. The
  // signal must come after both copies, and after the rename of the log, since a single SIGHUP has
  // to cover all of it.
  fs::copy_file(dir.Path() / "next.crt", dir.Path() / "served.crt", fs::copy_options::overwrite_existing);
  fs::copy_file(dir.Path() / "next.key", dir.Path() / "served.key", fs::copy_options::overwrite_existing);
  p.Signal(SIGHUP);
  // Crossing eight days is only possible with the nine-day certificate, so this proves the reload.
  // The log is checked separately afterwards, without a second signal.
  ASSERT_TRUE(eventually([&] { return value(scrape(mport, dir), expiry) > 8 * 86400; }));
  int n = 0;
  ASSERT_TRUE(eventually([&] {
    EXPECT_EQ(Get(https, "/?n=" + std::to_string(++n)).status, 200);
    return !logLines(dir).empty();
  }));
  EXPECT_TRUE(p.Running());
  Request ready;
  ready.tls = false;
  ready.host = "127.0.0.1";
  ready.path = "/readyz";
  // Readiness is asked over plain HTTP on the metrics port, after the reload and the reopen have
  // both been seen.
  auto r = Do(mport, ready);
  EXPECT_EQ(r.status, 200) << r.body;
}

// Behind a trusted proxy the line names the client the proxy forwarded for;
// a peer that is not trusted cannot choose its address.
TEST(AccessLog, ClientIsTheForwardedOneBehindATrustedProxy) {
  // trusted goes into TRUSTED_PROXIES and want is the client address expected in the log line. The
  // request and its X-Forwarded-For header are the same in both cases, so only the setting can
  // change the outcome.
  struct Case {
    std::string name, trusted, want;
  };
  const std::vector<Case> cases = {
      {"trusted proxy", "127.0.0.1", "203.0.113.9"},
      {"untrusted peer", "192.0.2.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    DebugServer server(
        Env{{"ACCESS_LOG", "access.log"}, {"ACCESS_LOG_FORMAT", "json"}, {"TRUSTED_PROXIES", c.trusted}});
    ASSERT_EQ(Get(server.port, "/", Proto::Http1, {{"X-Forwarded-For", "203.0.113.9"}}).status, 200)
        << c.name;
    ASSERT_TRUE(eventually([&] { return logLines(server.dir).size() == 1; })) << c.name;
    const json::value v = json::parse(logLines(server.dir)[0]);
    EXPECT_EQ(v.at("client").as_string(), c.want) << c.name;
  }
}

TEST(AccessLog, StdoutCarriesTheLinesBesideTheDebugRequestLog) {
  DebugServer server(Env{{"ACCESS_LOG", "stdout"}, {"ACCESS_LOG_FORMAT", "json"}});
  ASSERT_EQ(Get(server.port, "/?token=abc").status, 200);
  // Waits for the masked query, which marks the access log line, before taking the copy of stdout
  // that the checks below search.
  ASSERT_TRUE(server.process.WaitForStdout("\"query\":\"token=***\"")) << server.process.Stdout();
  const std::string out = server.process.Stdout();
  // The debug request log keeps its own line, which never shows the query.
  EXPECT_NE(out.find(" GET / 127.0.0.1:"), std::string::npos) << out;
  // Searches the whole output, so the token value must be absent from the access log lines and the
  // debug lines alike.
  EXPECT_EQ(out.find("abc"), std::string::npos) << out;
}

TEST(Health, ReadyOnlyWhileTheUserStoreOpens) {
  DebugServer server(Env{{"METRICS_ADDR", "127.0.0.1:0"}});
  const int mport = MetricsPortOf(server.process);
  ASSERT_NE(mport, 0);
  auto get = [&](const std::string& path) {
    Request req;
    req.tls = false;
    req.host = "127.0.0.1";
    req.path = path;
    return Do(mport, req);
  };
  // setup runs just before the request of its step, and body is a prefix of the expected answer.
  // The steps share one server and one store, so each builds on the state that the previous ones
  // left behind.
  struct Step {
    std::string name;
    std::function<void()> setup;
    std::string path;
    long want;
    std::string body;
  };
  const fs::path store = server.dir.Path() / "data" / "users.db";
  const std::vector<Step> steps = {
      {"live", [] {}, "/healthz", 200, "ok\n"},
      {"ready", [] {}, "/readyz", 200, "ready\n"},
      {"store unusable",
       [&] {
         // A directory in place of the database file makes the open fail. The file has to go
         // first, because create_directory does not replace an existing file. The later step can
         // undo this with fs::remove because the directory is still empty.
         fs::remove(store);
         fs::create_directory(store);
       },
       "/readyz", 503, "user store: "},
      {"still live", [] {}, "/healthz", 200, "ok\n"},
      {"store back", [&] { fs::remove(store); }, "/readyz", 200, "ready\n"},
      {"unknown path", [] {}, "/other", 404, "404 page not found\n"},
  };
  // The order matters: liveness is asked again while the store is broken and must stay 200. After
  // the directory is removed, readiness must return without a restart, even though the original
  // database file is gone.
  for (const auto& s : steps) {
    s.setup();
    auto r = get(s.path);
    EXPECT_EQ(r.status, s.want) << s.name << ": " << r.body;
    // Compares only the start, because the 503 answer goes on with the reason for the failure
    // after "user store: ".
    EXPECT_TRUE(r.body.starts_with(s.body)) << s.name << ": " << r.body;
  }
}

TEST(Observability, StartUpFailures) {
  // want is a part of the expected message, not the whole output.
  struct Case {
    std::string name;
    Env env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown format",
       {{"ACCESS_LOG", "access.log"}, {"ACCESS_LOG_FORMAT", "xml"}},
       "error opening access log: ACCESS_LOG_FORMAT must be combined or json, not \"xml\""},
      {"missing directory",
       {{"ACCESS_LOG", "missing/access.log"}},
       "error opening access log: open missing/access.log: No such file or directory"},
      {"bad metrics address",
       {{"METRICS_ADDR", "127.0.0.1:notaport"}},
       "metrics: listen tcp 127.0.0.1:notaport"},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so no earlier run can leave a log file behind or create the
    // directory that has to be missing.
    WorkDir dir;
    auto r = RunToEnd(dir, {"-debug", "-https_port", "1"}, c.env);
    // Tells a regular exit from a death by signal, so that a crash during start-up does not pass
    // for a reported error.
    EXPECT_TRUE(r.status.exited) << c.name;
    EXPECT_EQ(r.status.code, 1) << c.name;
    // The message must be on stdout; stderr is printed on failure but not searched.
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.name << ":\n" << r.out << r.err;
  }
}

}  // namespace
}  // namespace tessera::e2e
