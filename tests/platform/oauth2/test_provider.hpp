/*
 * Serves HTTP from one background thread with blocking calls, taking one connection at a time. The
 * constructor is listening before it returns, so a test can use the URL at once. A request that
 * parses is recorded, handed to the test's function and answered on that same thread, while the
 * test reads copies of the record under a mutex. Destruction sets a flag, wakes the accept and
 * joins the thread.
 */
#pragma once

// A small HTTP/1.1 server on a loopback port chosen by the system, for tests
// that need a real identity provider peer: every request is recorded, and
// answered by the test's function.

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessera::testing {

struct SeenRequest {
  std::string Method;
  std::string Target;
  std::map<std::string, std::string> Headers;  // lower-case names
  std::string Body;

  // The name must be given in lower case. An absent header and an empty one both give "".
  [[nodiscard]] std::string Header(const std::string& lower) const {
    auto it = Headers.find(lower);
    return it == Headers.end() ? std::string{} : it->second;
  }
};

struct ProviderAnswer {
  int Status = 200;
  // When empty, no Content-Type header is sent.
  std::string ContentType;
  std::string Body;
};

class TestProvider {
 public:
  using Answerer = std::function<ProviderAnswer(const SeenRequest&)>;

  explicit TestProvider(Answerer answer) : answer_(std::move(answer)) {
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind({ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // Port 0 is resolved by bind, so the real number is read back before the thread starts; later
    // reads need no lock.
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }

  ~TestProvider() {
    // A blocking accept is not woken by close on Linux: connect to it instead.
    stop_ = true;
    // The flag is already set, so the accept woken by this connection returns from serve. A
    // connect error is ignored.
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket wake(ioc_);
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }

  TestProvider(const TestProvider&) = delete;
  TestProvider& operator=(const TestProvider&) = delete;

  [[nodiscard]] std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  [[nodiscard]] std::vector<SeenRequest> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve() {
    namespace http = boost::beast::http;
    for (;;) {
      boost::asio::ip::tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      // Kept across the requests of one connection, since a read may already hold bytes of the
      // next request.
      boost::beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> req;
        http::read(socket, buffer, req, ec);
        if (ec) break;
        SeenRequest seen{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
        for (const auto& f : req) {
          std::string name(f.name_string());
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          // A repeated header keeps its last value.
          seen.Headers[name] = std::string(f.value());
        }
        {
          // Recorded before the answer, so a test holding the response also finds its request. The
          // lock is released before the answerer runs, which may therefore call Requests().
          std::lock_guard lock(mu_);
          seen_.push_back(seen);
        }
        ProviderAnswer a = answer_(seen);
        http::response<http::string_body> res{static_cast<http::status>(a.Status), req.version()};
        if (!a.ContentType.empty()) res.set(http::field::content_type, a.ContentType);
        res.body() = a.Body;
        res.keep_alive(req.keep_alive());
        // Derives the length header from the body, so the body must be set first.
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec || !req.keep_alive()) break;
      }
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  Answerer answer_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tessera::testing
