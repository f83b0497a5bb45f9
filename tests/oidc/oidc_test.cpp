// OpenID Connect sign-in of the real binary against a real standard OpenID
// provider (the oidc-provider package, run by Node.js on loopback), with
// the browser's steps played by libcurl over real sockets.

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "e2e/support.hpp"

namespace tessera::e2e {
namespace {

namespace bj = boost::json;

// The provider as a child process: it prints its port, and ends when its
// standard input closes.
class OpenIDProvider {
 public:
  // The constructor returns only once the provider has printed its port, so a fixture that holds
  // this object can use Issuer() and Port() at once.
  OpenIDProvider() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    const char* node = std::getenv("NODE");
    // An empty NODE counts as unset. The plain name "node" is then looked up through PATH by
    // execlp.
    const std::string nodeBin = node != nullptr && *node != '\0' ? node : "node";
    const std::string script = std::string(TESSERA_SOURCE_DIR) + "/tests/oidc/provider.mjs";
    pid_ = fork();
    if (pid_ == 0) {
      // The provider dies with the test, even one that crashes.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      // The child must not keep the write end of its own standard input: with a copy open it would
      // never see end of file when the parent closes stdin_.
      close(in[1]);
      close(out[0]);
      // _exit, unlike exit, skips the exit handlers and stdio buffers copied from the test
      // process. Status 126 means the directory was not entered, 127 that the program was not
      // started.
      if (chdir((std::string(TESSERA_SOURCE_DIR) + "/tests/oidc").c_str()) != 0) _exit(126);
      execlp(nodeBin.c_str(), nodeBin.c_str(), script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent gives up its copy of the write end, out[1], so that read() returns 0 if the child
    // dies early. Otherwise the loop below would sit out its whole timeout.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    // The port line, read until the provider says it serves or ends.
    std::string seen;
    // The newline is part of the pattern because a read may cut the line: after "listening on 43"
    // nothing matches yet, and once "217\n" is appended the port is 43217, not 43.
    const std::regex listening("listening on ([0-9]+)\n");
    std::smatch m;
    while (!std::regex_search(seen, m, listening)) {
      pollfd p{out[0], POLLIN, 0};
      // The 60 seconds apply to each wait for output, not to the whole start. A timeout and a poll
      // error both leave the loop.
      if (poll(&p, 1, 60000) <= 0) break;
      char buf[512];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // The loop also ends by break, so the match is tested again. The groups in m point into seen,
    // which must stay unchanged until the port has been read from it.
    if (!std::regex_search(seen, m, listening)) {
      // A constructor that throws gets no destructor call, so the pipe and the child have to be
      // released here.
      stop();
      throw std::runtime_error("the OpenID provider did not start (is Node.js installed and " +
                               std::string("tests/oidc/node_modules there?); it said: ") + seen);
    }
    port_ = std::stoi(m[1].str());
  }
  ~OpenIDProvider() { stop(); }
  // A copy would close the same descriptor and wait for the same process a second time.
  OpenIDProvider(const OpenIDProvider&) = delete;
  OpenIDProvider& operator=(const OpenIDProvider&) = delete;

  // There is no trailing slash: tests append paths such as "/auth?" and compare the text exactly.
  [[nodiscard]] std::string Issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int Port() const { return port_; }

  // A POST to one of the provider's /_test/ control routes.
  bj::value Control(const std::string& route, const bj::object& body = {}) const {
    Request req;
    req.method = "POST";
    req.tls = false;
    req.host = "127.0.0.1";
    req.path = "/_test/" + route;
    req.headers = {{"Content-Type", "application/json"}};
    // The default body is serialized as "{}", so routes without arguments still receive valid
    // JSON.
    req.body = bj::serialize(body);
    Response r = Do(port_, req);
    if (r.status != 200)
      throw std::runtime_error("provider control " + route + " failed: " + r.body + r.error);
    return bj::parse(r.body);
  }

  // at() throws on an unknown counter, so a misspelled name cannot pass for a count of zero.
  [[nodiscard]] std::int64_t Stat(const std::string& name) const {
    return Control("stats").as_object().at(name).to_number<std::int64_t>();
  }

 private:
  // Closing the pipe asks the provider to end. It then has 100 checks 50 ms apart, about 5
  // seconds, before it is killed. Both members go back to -1, so a second call does nothing.
  void stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    // This also covers a failed fork, which leaves -1 in pid_: kill(-1) would signal every process
    // the user is allowed to signal.
    if (pid_ <= 0) return;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      usleep(50000);
    }
    kill(pid_, SIGKILL);
    // This wait blocks, which is fine after SIGKILL, and collects the child so that no zombie
    // stays behind.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// The server's addresses as the provider knows them: without a port, since
// the port is picked when the server starts. The browser puts it in.
const std::string registeredRoot = "https://localhost/";

// One request and its answer. url is the address really requested, after the port was put in, and
// location is empty when the answer is no redirect.
struct Step {
  long status = 0;
  std::string url;
  std::string location;  // absolute
  std::string body;
};

// Write callback for libcurl, which may call it several times for one body, hence the append.
// Returning anything but the full byte count would make libcurl abort the transfer.
std::size_t appendTo(char* p, std::size_t s, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// A browser: one cookie jar for the server and the provider, redirects
// followed by hand so that every step can be looked at.
class Browser {
 public:
  explicit Browser(int appPort) : appPort_(appPort), curl_(curl_easy_init()) {
    // An empty file name switches the cookie engine on without reading a file. The jar lives in
    // this one handle, so a new Browser starts with no cookies and no session.
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");
  }
  ~Browser() { curl_easy_cleanup(curl_); }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  Step Get(const std::string& url, const std::vector<std::string>& headers = {}) {
    return perform(url, nullptr, headers);
  }
  Step Post(const std::string& url, const std::string& form) { return perform(url, &form, {}); }

  // The value of a cookie the jar holds, or empty.
  std::string Cookie(const std::string& name) {
    curl_slist* list = nullptr;
    // libcurl builds this list for the caller, who has to free it.
    curl_easy_getinfo(curl_, CURLINFO_COOKIELIST, &list);
    std::string value;
    for (curl_slist* l = list; l != nullptr; l = l->next) {
      // Netscape format: domain, flag, path, secure, expiry, name, value.
      std::vector<std::string> f;
      std::string line = l->data, cur;
      // The extra tab closes the last field. A line ending in a name and an empty value still
      // yields seven fields, the last one empty.
      for (char c : line + "\t") {
        if (c == '\t') {
          f.push_back(cur);
          cur.clear();
        } else {
          cur += c;
        }
      }
      // Only the name is compared, not the domain or path, so among cookies of the same name the
      // last one listed wins.
      if (f.size() >= 7 && f[5] == name) value = f[6];
    }
    curl_slist_free_all(list);
    return value;
  }

  std::vector<std::string> visited;  // every URL requested, in order

 private:
  Step perform(std::string url, const std::string* form, const std::vector<std::string>& headers) {
    if (url.starts_with(registeredRoot))
      url = "https://localhost:" + std::to_string(appPort_) + "/" + url.substr(registeredRoot.size());
    visited.push_back(url);
    Step s;
    s.url = url;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // The server's development certificate is self-signed.
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, appendTo);
    // The handle keeps this pointer after the call returns, while s is new for each request, so it
    // has to be set every time.
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &s.body);
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    if (form != nullptr) {
      // libcurl does not copy the form. It has to outlive the transfer, which it does because
      // curl_easy_perform blocks until the end.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, form->c_str());
    } else {
      // Options stay set on the handle, so a GET after a POST has to switch the method back.
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    }
    const CURLcode rc = curl_easy_perform(curl_);
    // The handle must forget the header list before it is freed, or it would keep a dangling
    // pointer. Doing both before the error check keeps the list from leaking when the request
    // fails.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    if (rc != CURLE_OK) throw std::runtime_error(url + ": " + curl_easy_strerror(rc));
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &s.status);
    char* redirect = nullptr;
    // libcurl resolves the Location header against the request's URL, so a relative redirect
    // arrives here as an absolute one. The text belongs to the handle and is copied.
    curl_easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &redirect);
    if (redirect != nullptr) s.location = redirect;
    return s;
  }

  int appPort_;
  CURL* curl_;
};

// Percent-encodes a string for a form or a query, for example "any password" into
// "any%20password". The buffer comes from libcurl and goes back through curl_free.
std::string escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

// The first form of a page: its action and the fields a person would send
// (inputs with a name, and the first named submit button).
struct Form {
  std::string action;
  std::vector<std::pair<std::string, std::string>> fields;
  // Set when a field is named "login". walk() uses it to tell the login page from the consent
  // page.
  bool asksLogin = false;
};

// Returns nothing when the page has no form with an action. Inputs and buttons are collected from
// the whole page, not just from inside the first form, so it suits pages with a single form.
std::optional<Form> firstForm(const std::string& html) {
  static const std::regex formTag(R"re(<form[^>]*action="([^"]*)")re", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(html, m, formTag)) return std::nullopt;
  Form f;
  f.action = m[1].str();
  static const std::regex input(R"re(<input([^>]*)>)re", std::regex::icase);
  static const std::regex nameAttr(R"re(name="([^"]*)")re"), valueAttr(R"re(value="([^"]*)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), input); it != std::sregex_iterator(); ++it) {
    // The matches below hold iterators into this string, so it needs a name and must outlive them.
    const std::string attrs = (*it)[1].str();
    std::smatch n, v;
    if (!std::regex_search(attrs, n, nameAttr)) continue;
    // An input without a value is sent as an empty string. walk() later fills in the login and
    // password fields by name.
    const std::string value = std::regex_search(attrs, v, valueAttr) ? v[1].str() : "";
    f.fields.emplace_back(n[1].str(), value);
    if (n[1].str() == "login") f.asksLogin = true;
  }
  static const std::regex button(R"re(<button([^>]*)>)re", std::regex::icase);
  for (auto it = std::sregex_iterator(html.begin(), html.end(), button); it != std::sregex_iterator(); ++it) {
    const std::string attrs = (*it)[1].str();
    std::smatch n, v;
    // A click sends one button only, so the search stops at the first that has both a name and a
    // value.
    if (std::regex_search(attrs, n, nameAttr) && std::regex_search(attrs, v, valueAttr)) {
      f.fields.emplace_back(n[1].str(), v[1].str());
      break;
    }
  }
  return f;
}

std::string resolve(const std::string& base, const std::string& ref) {
  if (ref.find("://") != std::string::npos) return ref;
  const auto origin = base.find('/', base.find("://") + 3);
  return base.substr(0, origin) + ref;
}

struct Walk {
  Step start;     // the server's answer to /OAuth2Login
  Step callback;  // the server's answer to the callback
  bool sawLoginPage = false;
  bool sawConsentPage = false;
  std::string authorizeURL;  // where the server sent the browser
};

// Plays a person signing in: start at the server, then follow redirects and
// fill the provider's pages until the browser is back at the server's callback.
Walk walk(Browser& b, const std::string& app, const std::string& login) {
  Walk w;
  w.start = b.Get(app + "/OAuth2Login");
  w.authorizeURL = w.start.location;
  Step at = w.start;
  // The limit turns an endless chain of redirects into the exception below.
  for (int steps = 0; steps < 30; ++steps) {
    // This test has to come before the redirect test: the callback normally answers with a
    // redirect itself, and the callers want that answer, not the page behind it.
    if (at.url.find("/OAuth2Callback") != std::string::npos) {
      w.callback = at;
      return w;
    }
    if (at.status >= 300 && at.status < 400 && !at.location.empty()) {
      at = b.Get(at.location);
      continue;
    }
    auto form = firstForm(at.body);
    // An error status or a page without a form is a dead end, and the exception then shows where
    // the walk stood.
    if (at.status != 200 || !form) break;
    std::string body;
    // The pairs are copied, so the values can be replaced without touching the form. Hidden fields
    // are sent back as the page gave them.
    for (auto [k, v] : form->fields) {
      if (k == "login") v = login;
      if (k == "password") v = "any password";
      body += body.empty() ? "" : "&";
      body += escape(k) + "=" + escape(v);
    }
    // Any page with a form but no login field counts as the consent page.
    if (form->asksLogin) {
      w.sawLoginPage = true;
    } else {
      w.sawConsentPage = true;
    }
    at = b.Post(resolve(at.url, form->action), body);
  }
  throw std::runtime_error("the sign-in did not come back to the server; last at " + at.url + " (" +
                           std::to_string(at.status) + "): " + at.body.substr(0, 400));
}

std::string queryValue(const std::string& url, const std::string& name) {
  // The leading ? or & and the = after the name make the match exact: "code_challenge" does not
  // find "code_challenge_method", nor "id" the end of "client_id". The name goes into the pattern
  // unescaped, so it must hold no regex characters.
  const std::regex re("[?&]" + name + "=([^&#]*)");
  std::smatch m;
  if (!std::regex_search(url, m, re)) return {};
  int n = 0;
  // libcurl reports the decoded length in n, and the string is built from that length rather than
  // up to a zero byte.
  char* d = curl_easy_unescape(nullptr, m[1].str().c_str(), static_cast<int>(m[1].length()), &n);
  std::string out(d, static_cast<std::size_t>(n));
  curl_free(d);
  for (char& c : out) c = c == '+' ? ' ' : c;
  return out;
}

// The real binary in debug mode, its sign-in pointed at the provider.
struct App {
  App(const OpenIDProvider& idp, const std::string& clientID, std::map<std::string, std::string> extra = {})
      : server([&] {
          Env env = {{"OIDC_ISSUER", idp.Issuer()},   {"CLIENT_ID", clientID},
                     {"CLIENT_SECRET", "s3cret"},     {"REDIRECT_URL", registeredRoot + "OAuth2Callback"},
                     {"OIDC_EXTRA_SCOPES", "groups"}, {"ADMIN_GROUP", "ADMINS"},
                     {"CLIENT_GROUP", "USERS"},       {"ADMIN_ROLE", "ADMIN"}};
          // Applied after the defaults, so an entry in extra replaces the default of the same
          // name.
          for (auto& [k, v] : extra) env[k] = v;
          return env;
        }()),
        process(&server.process) {}

  // Root() ends with a slash and is what redirects are compared with; Base() has none and is what
  // paths are appended to.
  [[nodiscard]] std::string Root() const { return "https://localhost:" + std::to_string(server.port) + "/"; }
  [[nodiscard]] std::string Base() const { return "https://localhost:" + std::to_string(server.port); }
  [[nodiscard]] int Port() const { return server.port; }

  // New users are numbered after the ids of configs/users.json: each test
  // that creates several lists the ones it has used there.
  void UsedIDs(int upTo) const {
    bj::array users;
    // UsedIDs(2) writes [{"id":1},{"id":2}], and UsedIDs(0) writes an empty list.
    for (int id = 1; id <= upTo; ++id) users.push_back(bj::object{{"id", id}});
    server.dir.Write("configs/users.json", bj::serialize(users));
  }

  // Any status but 200 gives an empty object, which is how the tests recognize a browser that is
  // not signed in.
  bj::object WhoAmI(Browser& b) const {
    Step s = b.Get(Base() + "/api/common/WhoAmI");
    if (s.status != 200) return {};
    return bj::parse(s.body).as_object();
  }

  DebugServer server;
  // Points into server, so an App must not be copied: the copy's pointer would still lead to the
  // first one's process.
  Process* process;
};

// A missing key or a value that is no string gives an empty string, so a failed WhoAmI shows up as
// a failed comparison instead of an exception.
std::string text(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string{};
}

class OpenIDSignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  // GoogleTest builds a new fixture for each test, so every test has its own provider process, and
  // modes, counters and sessions do not carry over.
  OpenIDProvider idp;
};

TEST_F(OpenIDSignIn, WholeFlowWithPKCEThroughTheProvidersPages) {
  struct Case {
    std::string alg;
    std::string clientID;
  };
  for (const auto& c : std::vector<Case>{{"RS256", "tessera-rs"}, {"ES256", "tessera-es"}}) {
    App app(idp, c.clientID);
    // A new browser for each client: with the cookies of the first round, the provider could skip
    // the login page expected below.
    Browser b(app.Port());
    Walk w = walk(b, app.Base(), "alice");
    ASSERT_EQ(w.start.status, 307) << c.alg;
    EXPECT_TRUE(w.authorizeURL.starts_with(idp.Issuer() + "/auth?")) << w.authorizeURL;
    // The last scope comes from OIDC_EXTRA_SCOPES in the App's environment.
    EXPECT_EQ(queryValue(w.authorizeURL, "scope"), "openid profile email groups") << c.alg;
    EXPECT_EQ(queryValue(w.authorizeURL, "code_challenge_method"), "S256") << c.alg;
    // The S256 challenge is a SHA-256 digest in base64url without padding: 32 bytes are 256 bits,
    // and at 6 bits a character that takes 43 characters.
    EXPECT_EQ(queryValue(w.authorizeURL, "code_challenge").size(), 43u) << c.alg;
    EXPECT_FALSE(queryValue(w.authorizeURL, "nonce").empty()) << c.alg;
    EXPECT_EQ(queryValue(w.authorizeURL, "client_id"), c.clientID) << c.alg;
    // The verifier and the nonce travel sealed: neither shows in the cookie.
    EXPECT_TRUE(w.sawLoginPage) << c.alg;
    EXPECT_TRUE(w.sawConsentPage) << c.alg;

    EXPECT_EQ(w.callback.status, 302) << c.alg << ": " << w.callback.body << app.process->Stdout();
    EXPECT_EQ(w.callback.location, app.Root()) << c.alg;
    EXPECT_FALSE(b.Cookie("auth_token").empty()) << c.alg;
    const auto me = app.WhoAmI(b);
    EXPECT_EQ(text(me, "login"), "alice") << c.alg;
    EXPECT_EQ(text(me, "idOAuth"), "alice") << c.alg;
    EXPECT_EQ(text(me, "displayName"), "Alice Admin") << c.alg;
    EXPECT_EQ(text(me, "name"), "Alice") << c.alg;
    EXPECT_EQ(text(me, "surname"), "Admin") << c.alg;
    EXPECT_EQ(text(me, "role"), "ADMIN") << c.alg;
    // The line is written by another process and may come after the HTTP answer, so the test waits
    // for it.
    EXPECT_TRUE(app.process->WaitForStdout("| alice (Alice Admin) | Login success |"))
        << app.process->Stdout();
  }
}

TEST_F(OpenIDSignIn, RolesFromGroups) {
  App app(idp, "tessera-rs");
  struct Case {
    std::string login;
    int wantStatus;
    std::string wantRole;
    std::string wantLogin;
  };
  const std::vector<Case> cases = {
      {"alice", 302, "ADMIN", "alice"},              // group path /staff/ADMINS
      {"bob", 302, "CLIENT", "bob"},                 // plain names USERS, OTHER_GROUP
      {"dave", 302, "ADMIN", "dave"},                // one distinguished name, not a list
      {"erin", 302, "CLIENT", "erin@example.test"},  // deeper path; no preferred_username: the email
      {"carol", 400, "", ""},                        // no app group
  };
  // Counts the users stored so far, so that each newcomer gets a free id: alice starts with an
  // empty list, bob with id 1 taken, dave with 1 and 2. A refused person is not counted.
  int created = 0;
  for (const auto& c : cases) {
    app.UsedIDs(created);
    Browser b(app.Port());
    Walk w = walk(b, app.Base(), c.login);
    ASSERT_EQ(w.callback.status, c.wantStatus) << c.login << ": " << w.callback.body;
    if (c.wantStatus != 302) {
      EXPECT_EQ(w.callback.body, "user not in an app group\n") << c.login;
      EXPECT_TRUE(b.Cookie("auth_token").empty()) << c.login;
      continue;
    }
    ++created;
    const auto me = app.WhoAmI(b);
    EXPECT_EQ(text(me, "role"), c.wantRole) << c.login;
    EXPECT_EQ(text(me, "login"), c.wantLogin) << c.login;
    EXPECT_EQ(text(me, "idOAuth"), c.login) << c.login;
  }
}

TEST_F(OpenIDSignIn, ReturningUserIsFoundBySubject) {
  App app(idp, "tessera-rs");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 2; ++i) {
    Browser b(app.Port());  // a new browser: the provider's pages are shown again
    Walk w = walk(b, app.Base(), "bob");
    ASSERT_EQ(w.callback.status, 302) << w.callback.body;
    EXPECT_TRUE(w.sawLoginPage);
    const auto me = app.WhoAmI(b);
    ASSERT_TRUE(me.contains("id"));
    ids.push_back(me.at("id").to_number<std::int64_t>());
  }
  EXPECT_EQ(ids[0], ids[1]);

  // The administrator sees one stored bob.
  app.UsedIDs(1);
  Browser admin(app.Port());
  ASSERT_EQ(walk(admin, app.Base(), "alice").callback.status, 302);
  // The admin request carries the token from WhoAmI in a header, next to the session cookie from
  // the jar.
  const std::string xsrf = text(app.WhoAmI(admin), "xsrftoken");
  Step list = admin.Get(app.Base() + "/api/admin/users/", {"XSRF-TOKEN: " + xsrf});
  ASSERT_EQ(list.status, 200) << list.body;
  int bobs = 0;
  // The parsed document needs a name, because the loop walks a reference into it.
  const bj::value users = bj::parse(list.body);
  for (const auto& u : users.as_array()) bobs += text(u.as_object(), "idOAuth") == "bob";
  EXPECT_EQ(bobs, 1) << list.body;
}

TEST_F(OpenIDSignIn, RefusesIDTokensThatFailVerification) {
  App app(idp, "tessera-rs");
  struct Case {
    std::string mode;
    std::string wantLine;
  };
  const std::vector<Case> cases = {
      {"otherkey", "ID token refused: signature: no key of the provider verifies the token"},
      {"audience", "ID token refused: audience: the token is not meant for this client"},
      {"audiences", "ID token refused: audience: the authorized party is not this client"},
      {"nonce", "ID token refused: nonce: "},
      {"expired", "ID token refused: expiry: "},
      {"issuer", "ID token refused: issuer: "},
      {"unsigned", "ID token refused: signature: algorithm \"none\" is not accepted"},
  };
  // All cases share one server and its growing output, so each expected line has to be different,
  // or an earlier case could satisfy a later one.
  for (const auto& c : cases) {
    idp.Control("mode", {{"mode", c.mode}});
    Browser b(app.Port());
    Walk w = walk(b, app.Base(), "bob");
    // Refusal and success both redirect to the root. The status, 307 against 302, and the missing
    // cookie tell them apart.
    EXPECT_EQ(w.callback.status, 307) << c.mode;
    EXPECT_EQ(w.callback.location, app.Root()) << c.mode;
    EXPECT_TRUE(b.Cookie("auth_token").empty()) << c.mode;
    EXPECT_TRUE(app.process->WaitForStdout(c.wantLine)) << c.mode << ":\n" << app.process->Stdout();
  }
  // No token ever reaches the output: a JWT's header starts with "eyJ".
  EXPECT_EQ(app.process->Stdout().find("eyJ"), std::string::npos) << app.process->Stdout();

  // Nobody was stored; an honest token signs bob in afterwards.
  idp.Control("mode", {{"mode", "normal"}});
  Browser b(app.Port());
  ASSERT_EQ(walk(b, app.Base(), "bob").callback.status, 302);
  EXPECT_EQ(text(app.WhoAmI(b), "role"), "CLIENT");
}

TEST_F(OpenIDSignIn, RefusesCallbacksThatDoNotComeFromTheProvider) {
  App app(idp, "tessera-rs");
  struct Case {
    std::string name;
    std::string query;  // after state=
    std::string wantLine;
  };
  const std::vector<Case> cases = {
      {"another issuer", "&code=x&iss=" + escape("http://evil.example"),
       "Sign-in refused: the answer names the issuer 'http://evil.example', not '" + idp.Issuer() + "'"},
      {"the person said no", "&error=access_denied", "Sign-in refused by the provider: 'access_denied'"},
      {"a code the provider never gave", "&code=forged&iss=" + escape(idp.Issuer()),
       "Code exchange failed with 'oauth2: cannot fetch token: 400 Bad Request"},
  };
  for (const auto& c : cases) {
    Browser b(app.Port());
    // A real start gives the browser a valid state and the cookie that goes with it. Only the rest
    // of the answer is made up, so the refusal must come from that part.
    Step start = b.Get(app.Base() + "/OAuth2Login");
    ASSERT_EQ(start.status, 307) << c.name;
    Step cb =
        b.Get(app.Base() + "/OAuth2Callback?state=" + escape(queryValue(start.location, "state")) + c.query);
    EXPECT_EQ(cb.status, 307) << c.name << ": " << cb.body;
    EXPECT_EQ(cb.location, app.Root()) << c.name;
    EXPECT_TRUE(b.Cookie("auth_token").empty()) << c.name;
    EXPECT_TRUE(app.process->WaitForStdout(c.wantLine)) << c.name << ":\n" << app.process->Stdout();
  }
  EXPECT_EQ(idp.Stat("token"), 0) << "no ID token was handed out";
}

TEST_F(OpenIDSignIn, FollowsARotationOfTheProvidersKeys) {
  App app(idp, "tessera-rs");
  // Two browsers, one server: the second sign-in needs the provider's keys again and has to find
  // them cached.
  for (int i = 0; i < 2; ++i) {
    Browser b(app.Port());
    ASSERT_EQ(walk(b, app.Base(), "bob").callback.status, 302);
  }
  // The keys were fetched once and then kept.
  EXPECT_EQ(idp.Stat("jwks"), 1);

  idp.Control("rotate");
  Browser b(app.Port());
  Walk w = walk(b, app.Base(), "bob");
  ASSERT_EQ(w.callback.status, 302) << app.process->Stdout();
  EXPECT_EQ(text(app.WhoAmI(b), "login"), "bob");
  // A token under a key id the cache lacked made the server fetch the keys again.
  EXPECT_EQ(idp.Stat("jwks"), 2);
}

TEST_F(OpenIDSignIn, LogoutComesBackToTheApplication) {
  App app(idp, "tessera-rs");
  Browser b(app.Port());
  ASSERT_EQ(walk(b, app.Base(), "alice").callback.status, 302);
  ASSERT_FALSE(b.Cookie("auth_token").empty());

  Step out = b.Get(app.Base() + "/Logout");
  ASSERT_EQ(out.status, 307);
  EXPECT_TRUE(out.location.starts_with(idp.Issuer() + "/session/end?")) << out.location;
  EXPECT_FALSE(queryValue(out.location, "id_token_hint").empty()) << out.location;
  // The address is the registered one without a port. Browser puts the port in when the provider
  // redirects to it.
  EXPECT_EQ(queryValue(out.location, "post_logout_redirect_uri"), registeredRoot);
  // The server drops its own session in this first answer, before the provider has been asked
  // anything.
  EXPECT_TRUE(b.Cookie("auth_token").empty());

  // The provider asks, ends its session and sends the browser back.
  Step at = b.Get(out.location);
  // rfind with position 0 is a prefix test. The loop ends when the browser is back at the server
  // or after ten steps, and the check of at.url below catches the second case.
  for (int steps = 0; steps < 10 && at.url.rfind(app.Root(), 0) != 0; ++steps) {
    if (at.status >= 300 && at.status < 400) {
      at = b.Get(at.location);
      continue;
    }
    auto form = firstForm(at.body);
    ASSERT_TRUE(form.has_value()) << at.url << ": " << at.body;
    std::string body;
    for (const auto& [k, v] : form->fields) {
      body += body.empty() ? "" : "&";
      body += escape(k) + "=" + escape(v);
    }
    at = b.Post(resolve(at.url, form->action), body);
  }
  EXPECT_EQ(at.url, app.Root());
  EXPECT_EQ(at.status, 200);
  EXPECT_EQ(app.WhoAmI(b), bj::object{});

  // The provider's session is over: a new sign-in shows its login page again.
  EXPECT_TRUE(walk(b, app.Base(), "alice").sawLoginPage);
}

TEST_F(OpenIDSignIn, ProviderDownAtStartIsRetriedInTheBackground) {
  // Set before the server starts, so that its very first discovery fails.
  idp.Control("mode", {{"mode", "discovery-down"}});
  App app(idp, "tessera-rs");
  ASSERT_TRUE(app.process->WaitForStdout("OpenID discovery of " + idp.Issuer() + " failed"))
      << app.process->Stdout();

  // Sign-ins fail cleanly meanwhile.
  Browser b(app.Port());
  Step start = b.Get(app.Base() + "/OAuth2Login");
  EXPECT_EQ(start.status, 307);
  // Without the provider's endpoints there is nowhere to send the browser, so it goes back to the
  // root instead of getting an error page.
  EXPECT_EQ(start.location, app.Root());
  EXPECT_TRUE(app.process->WaitForStdout("Sign-in unavailable: OpenID discovery of " + idp.Issuer()));

  idp.Control("mode", {{"mode", "normal"}});
  // The success line appears only after a later background attempt, hence the explicit wait of up
  // to 90 seconds.
  ASSERT_TRUE(app.process->WaitForStdout("OpenID discovery of " + idp.Issuer() + " succeeded",
                                         std::chrono::seconds(90)))
      << app.process->Stdout();
  // The same server process now signs bob in, which shows that no restart is needed.
  EXPECT_EQ(walk(b, app.Base(), "bob").callback.status, 302);
}

}  // namespace
}  // namespace tessera::e2e
