/*
 * Runs the real server on a certificate pair read from disk and checks what it serves, how it
 * reloads and how it fails at start-up. The fixture builds a root, an intermediate and leaves with
 * the openssl command; issue() makes a named pair, and install() copies it over served.crt and
 * served.key, the fixed names the server is given. For a running server the order is issue,
 * install, SIGHUP, then a wait for the log line before a new connection is judged. curlVerified()
 * proves that the chain verifies, while RawTls only reads the subject of the leaf.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "e2e/raw_tls.hpp"
#include "e2e/support.hpp"

namespace tessera::e2e {
namespace {

// Production mode on a certificate of its own, issued by a throw-away
// authority through an intermediate, so that a client trusting only the root
// verifies the handshake only when the chain after the leaf is served.
class OwnCertificate : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_.Path().string();
    // The && chain stops at the first failing step, so one status covers them all. ca.ext is
    // needed because x509 -req does not mark the result as an authority by itself, and a verifier
    // refuses a leaf whose issuer lacks CA:TRUE.
    ASSERT_EQ(sh("cd " + d +
                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                 " -subj /CN=test-root -keyout root.key -out root.pem"
                 " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                 " -subj /CN=test-intermediate -keyout mid.key -out mid.csr"
                 " && printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign\\n' > ca.ext"
                 " && openssl x509 -req -in mid.csr -CA root.pem -CAkey root.key -CAcreateserial -days 2"
                 " -extfile ca.ext -out mid.pem"),
              0);
    // A fatal failure inside issue() or install() leaves only that helper, but gtest then skips
    // the test body.
    issue("first");
    install("first");
  }

  // The parentheses make the redirection cover the whole command chain, not just its last command.
  // The result is 0 only when the chain succeeded.
  static int sh(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()); }

  // A leaf for localhost with the given common name, in name.crt (leaf then
  // intermediate) and name.key.
  void issue(const std::string& name) {
    const std::string d = dir_.Path().string();
    // Clients match localhost against subjectAltName, which leaves the common name free to tell
    // one leaf from another. The leaf must come first in the .crt file, since the private key
    // belongs to the first certificate.
    ASSERT_EQ(sh("cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
                 name + " -keyout " + name + ".key -out " + name +
                 ".csr && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > leaf.ext"
                 " && openssl x509 -req -in " + name + ".csr -CA mid.pem -CAkey mid.key -CAcreateserial -days 2"
                 " -extfile leaf.ext -out " + name + ".leaf && cat " + name + ".leaf mid.pem > " + name + ".crt"),
              0);
  }
  // Needs an earlier issue() of the same name. It changes the files only; a running server has to
  // be signalled afterwards.
  void install(const std::string& name) {
    const std::string d = dir_.Path().string();
    ASSERT_EQ(sh("cd " + d + " && cp " + name + ".crt served.crt && cp " + name + ".key served.key"), 0);
  }

  // Fetches path over HTTPS, verifying the chain against the root alone.
  std::string curlVerified(int port, const std::string& path, const std::string& extra = "") {
    // The page goes to /dev/null and -w prints the status, so the output is just "200" on success.
    // When the connection or the verification fails, curl prints 000 instead, which no caller
    // accepts.
    const std::string cmd = "curl -s --max-time 20 --cacert " + (dir_.Path() / "root.pem").string() +
                            " -o /dev/null -w '%{http_code}' " + extra + " https://localhost:" +
                            std::to_string(port) + path + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  WorkDir dir_;
};

TEST_F(OwnCertificate, ServesTheChainRedirectsPlainHttpAndReloadsOnHangUp) {
  auto started = StartOnFreePorts(
      dir_,
      [](int tlsPort, int plainPort) {
        return std::vector<std::string>{"-https_port", std::to_string(tlsPort), "-http_port", std::to_string(plainPort)};
      },
      {{"TLS_CERT_FILE", "served.crt"}, {"TLS_KEY_FILE", "served.key"}});
  const int https = started.port;
  const int plain = started.plainPort;
  Process& p = started.process;

  EXPECT_EQ(curlVerified(https, "/"), "200");
  EXPECT_EQ(curlVerified(https, "/", "--http2"), "200");

  // The plain listener only redirects, to the HTTPS port.
  Request redirect;
  redirect.tls = false;
  // The query is there to show that the redirect keeps it along with the path.
  redirect.path = "/users/7?x=1";
  Response r = Do(plain, redirect);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("location").value_or(""), "https://localhost:" + std::to_string(https) + "/users/7?x=1");
  redirect.method = "POST";
  redirect.body = "x";
  EXPECT_EQ(Do(plain, redirect).status, 400);
  redirect.method = "GET";
  // Without the reset, the GET below would still carry the body of the POST.
  redirect.body.reset();
  // With a certificate of its own the server gives this path no special answer: it is redirected
  // like the others.
  redirect.path = "/.well-known/acme-challenge/abc";
  EXPECT_EQ(Do(plain, redirect).status, 302);

  // A connection open across the reload keeps being served.
  RawTls kept(https);
  ASSERT_TRUE(kept.Ok());
  EXPECT_NE(kept.PeerSubject().find("CN=first"), std::string::npos) << kept.PeerSubject();
  const std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_TRUE(kept.Send(get));
  // Reading up to </html> takes the first page off the connection, so the status line found after
  // the reload belongs to the second request.
  EXPECT_NE(kept.ReadUntil("</html>").find("HTTP/1.1 200 OK"), std::string::npos);

  issue("second");
  install("second");
  p.Signal(SIGHUP);
  // The signal is handled asynchronously. Without this wait the fresh handshake could still be
  // given the first certificate.
  ASSERT_TRUE(p.WaitForStdout("Certificate reloaded")) << p.Stdout();
  {
    RawTls fresh(https);
    ASSERT_TRUE(fresh.Ok());
    EXPECT_NE(fresh.PeerSubject().find("CN=second"), std::string::npos) << fresh.PeerSubject();
  }
  EXPECT_EQ(curlVerified(https, "/"), "200");
  ASSERT_TRUE(kept.Send(get));
  EXPECT_NE(kept.ReadUntil("</html>").find("HTTP/1.1 200 OK"), std::string::npos);

  // A pair that does not load (here a key of another certificate) leaves the
  // current one in place, and the log says why.
  ASSERT_EQ(sh("cd " + dir_.Path().string() + " && cp first.key served.key"), 0);
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForStdout("Certificate not reloaded")) << p.Stdout();
  EXPECT_NE(p.Stdout().find("private key does not match"), std::string::npos) << p.Stdout();
  {
    RawTls fresh(https);
    ASSERT_TRUE(fresh.Ok());
    EXPECT_NE(fresh.PeerSubject().find("CN=second"), std::string::npos) << fresh.PeerSubject();
  }
  EXPECT_TRUE(p.Running());
}

TEST_F(OwnCertificate, UnreadablePairIsFatalAtStartUp) {
  struct Case {
    const char* cert;
    const char* key;
    const char* says;
  };
  // The first pair names a file that does not exist; the second names one that exists but holds a
  // key where a certificate belongs.
  for (const Case& c : {Case{"served.crt", "missing.key", "open missing.key"},
                        Case{"served.key", "served.key", "served.key"},
                        Case{"served.crt", "", "TLS_CERT_FILE and TLS_KEY_FILE go together"}}) {
    RunResult r = RunToEnd(dir_, {"-https_port", std::to_string(FreePort()), "-http_port", std::to_string(FreePort())},
                           {{"TLS_CERT_FILE", c.cert}, {"TLS_KEY_FILE", c.key}});
    EXPECT_TRUE(r.status.exited);
    EXPECT_NE(r.status.code, 0) << c.cert << " " << c.key;
    // Both streams are searched together, so the test does not depend on which of them carries the
    // message.
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace tessera::e2e
