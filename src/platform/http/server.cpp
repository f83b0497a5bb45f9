// The listener: one accepting socket per I/O thread on the same port
// (SO_REUSEPORT); the thread that accepts a connection hands it to the thread
// serving the fewest, where it stays until it closes; the per-address and
// overall caps; the shutdown.

#include "platform/http/server.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http/runtime.hpp"
#include "platform/http/server_internal.hpp"

namespace tessera::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace detail {

bool ConnectionSet::Admit(const std::string& ip, std::size_t perIp, std::size_t total) {
  std::lock_guard lock(mu_);
  if (total > 0 && admitted_ >= total) return false;
  auto& n = perIp_[ip];
  if (perIp > 0 && n >= perIp) {
    if (n == 0) perIp_.erase(ip);
    return false;
  }
  ++n;
  ++admitted_;
  return true;
}

void ConnectionSet::Release(const std::string& ip) {
  std::lock_guard lock(mu_);
  if (auto it = perIp_.find(ip); it != perIp_.end() && --it->second == 0) perIp_.erase(it);
  --admitted_;
}

void ConnectionSet::Add(Connection* c, std::weak_ptr<Connection> w) {
  std::lock_guard lock(mu_);
  live_[c] = std::move(w);
}

void ConnectionSet::Remove(Connection* c) {
  std::lock_guard lock(mu_);
  live_.erase(c);
}

std::vector<std::shared_ptr<Connection>> ConnectionSet::Snapshot() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mu_);
  out.reserve(live_.size());
  for (auto& [p, w] : live_) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

std::size_t ConnectionSet::Size() {
  std::lock_guard lock(mu_);
  return admitted_;
}

Tracked::~Tracked() {
  if (loop_ != SIZE_MAX) state_->loopLoad[loop_].fetch_sub(1, std::memory_order_relaxed);
  if (conn_ != nullptr) state_->connections.Remove(conn_);
  state_->connections.Release(ip_);
  if (!protocol_.empty() && state_->config.Observer) state_->config.Observer->ConnectionClosed(protocol_);
}

void Tracked::Register(Connection* c, std::weak_ptr<Connection> w) {
  if (conn_ != nullptr) state_->connections.Remove(conn_);
  conn_ = c;
  state_->connections.Add(c, std::move(w));
}

void Tracked::ServedOn(std::size_t i) {
  loop_ = i;
  state_->loopLoad[i].fetch_add(1, std::memory_order_relaxed);
}

void Tracked::Opened(std::string_view protocol) {
  protocol_ = protocol;
  if (state_->config.Observer) state_->config.Observer->ConnectionOpened(protocol);
}

void LogServerError(std::string_view msg) {
  static std::mutex mu;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix;
  line.append(msg);
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string AddressOf(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

std::string FormatRemoteAddr(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace detail

namespace {

using detail::ServerState;

// Descriptors kept free, beyond those already open when the server starts,
// for what is not a client connection (files served, the database, outbound
// requests, a connection accepted only to be refused).
constexpr std::size_t kDescriptorReserve = 64;

std::size_t descriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(rl.rlim_cur);
}

// The descriptors open now: the listeners and the I/O threads' own take a
// share of the table that grows with the number of cores.
std::size_t descriptorsOpen() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return ec ? 0 : n;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::shared_ptr<ServerState> state;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::atomic<int> port{0};
  std::size_t maxConns = 0;   // where the idlest start to give way
  std::size_t hardConns = 0;  // where newcomers wait, or are turned away
  bool paced = false;         // the cap is the descriptor table's

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool started = false;
  bool done = false;

  // SO_REUSEPORT would let this process join a port another one listens on,
  // and the kernel would split the connections between the two. A bind
  // without it fails where anyone listens, as a single socket's bind would.
  static std::optional<std::string> heldElsewhere(Runtime& rt, const tcp::endpoint& ep, bool anyHost) {
    beast::error_code ec;
    tcp::acceptor probe(rt.Io(0));
    probe.open(ep.protocol(), ec);
    if (ec) return "socket: " + ec.message();
    probe.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && anyHost) probe.set_option(asio::ip::v6_only(false), ec);
    probe.bind(ep, ec);
    if (ec) return "bind: " + ec.message();
    return std::nullopt;
  }

  std::expected<void, std::string> listen() {
    Runtime& rt = *state->runtime;
    std::string host;
    std::string portText = state->config.Addr;
    if (auto colon = portText.rfind(':'); colon != std::string::npos) {
      host = portText.substr(0, colon);
      portText = portText.substr(colon + 1);
    }
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const std::string where = "listen tcp " + state->config.Addr + ": ";
    unsigned short portNum = 0;
    try {
      portNum = static_cast<unsigned short>(std::stoi(portText.empty() ? "0" : portText));
    } catch (...) {
      return std::unexpected(where + "invalid port");
    }
    std::vector<tcp::endpoint> candidates;
    if (host.empty()) {
      candidates = {tcp::endpoint(tcp::v6(), portNum), tcp::endpoint(tcp::v4(), portNum)};
    } else {
      beast::error_code ec;
      auto addr = asio::ip::make_address(host, ec);
      if (ec) {
        tcp::resolver resolver(rt.Io(0));
        auto results = resolver.resolve(host, portText, ec);
        if (ec || results.empty()) return std::unexpected(where + "lookup " + host + ": no such host");
        for (const auto& r : results) candidates.push_back(r.endpoint());
      } else {
        candidates = {tcp::endpoint(addr, portNum)};
      }
    }
    std::string lastError;
    for (auto ep : candidates) {
      if (ep.port() != 0) {
        if (auto taken = heldElsewhere(rt, ep, host.empty())) {
          lastError = *taken;
          continue;
        }
      }
      std::vector<std::unique_ptr<tcp::acceptor>> bound;
      for (unsigned i = 0; i < rt.IoThreads(); ++i) {
        beast::error_code ec;
        auto acc = std::make_unique<tcp::acceptor>(rt.Io(i));
        acc->open(ep.protocol(), ec);
        if (ec) {
          lastError = "socket: " + ec.message();
          break;
        }
        acc->set_option(asio::socket_base::reuse_address(true), ec);
        const int one = 1;
        ::setsockopt(acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        if (ep.protocol() == tcp::v6() && host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
        acc->bind(ep, ec);
        if (ec) {
          lastError = "bind: " + ec.message();
          break;
        }
        acc->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
          lastError = "listen: " + ec.message();
          break;
        }
        // Port 0: the others join the port the first one got.
        if (i == 0) ep.port(acc->local_endpoint().port());
        bound.push_back(std::move(acc));
      }
      if (bound.size() != rt.IoThreads()) continue;
      {
        std::lock_guard lock(doneMu);
        acceptors = std::move(bound);
      }
      // Published last: whoever sees the port sees the acceptors.
      port = ep.port();
      return {};
    }
    std::string msg = lastError;
    for (auto& c : msg) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::unexpected(where + msg);
  }

  // Under descriptor pressure the connections idle longest make room.
  void closeIdlest(std::size_t n) {
    auto live = state->connections.Snapshot();
    std::vector<std::shared_ptr<detail::Connection>> idle;
    for (auto& c : live) {
      if (c->Idle()) idle.push_back(std::move(c));
    }
    n = std::min(n, idle.size());
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n), idle.end(),
                      [](const auto& a, const auto& b) { return a->LastActive() < b->LastActive(); });
    for (std::size_t i = 0; i < n; ++i) idle[i]->Close();
  }

  // Accepts again after a pause, while the idlest make room.
  void acceptLater(std::size_t i) {
    auto timer = std::make_shared<asio::steady_timer>(acceptors[i]->get_executor(), std::chrono::milliseconds(20));
    timer->async_wait([self = shared_from_this(), timer, i](beast::error_code) {
      if (!self->state->stopping) self->accept(i);
    });
  }

  void accept(std::size_t i) {
    // With the descriptor table as the cap, newcomers past the slack wait in
    // the backlog instead of being turned away.
    if (paced && state->connections.Size() >= hardConns) {
      closeIdlest(16);
      return acceptLater(i);
    }
    auto* acc = acceptors[i].get();
    acc->async_accept([self = shared_from_this(), i](beast::error_code ec, tcp::socket socket) {
      if (self->state->stopping) return;
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        // Out of descriptors: make room by the idlest connections, and wait
        // a little instead of spinning.
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE) self->closeIdlest(16);
        return self->acceptLater(i);
      }
      self->admit(std::move(socket), i);
      self->accept(i);
    });
  }

  // The kernel hashes each connection to one of the listeners by its
  // addresses and ports, which leaves the threads unevenly loaded (64
  // connections often split 24/40): the busier thread then sets the tail
  // latency of all. The thread with the fewest connections serves the
  // newcomer instead, the accepting one on a tie.
  std::size_t leastLoaded(std::size_t self) const {
    auto& load = state->loopLoad;
    std::size_t best = self;
    std::size_t fewest = load[self].load(std::memory_order_relaxed);
    for (std::size_t j = 0; j < load.size(); ++j) {
      const std::size_t n = load[j].load(std::memory_order_relaxed);
      if (n < fewest) {
        best = j;
        fewest = n;
      }
    }
    return best;
  }

  void admit(tcp::socket socket, std::size_t i) {
    beast::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (ec) return;
    const std::string ip = detail::AddressOf(ep);
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    const bool uncapped = state->config.LoopbackUncapped && addr.is_loopback();
    const std::size_t perIp = uncapped ? 0 : state->config.MaxConnsPerIp;
    // At the overall cap the idlest give way; the newcomer comes in at once
    // when the cap is the descriptor table's (the reserve holds it), else the
    // next time. Over an address's share it is turned away.
    if (maxConns > 0 && state->connections.Size() >= maxConns) closeIdlest(16);
    // Each I/O thread may have accepted one past the pause.
    if (!state->connections.Admit(ip, perIp, paced ? hardConns + acceptors.size() : hardConns)) {
      socket.close(ec);
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto tracked = std::make_shared<detail::Tracked>(state, ip);
    const std::size_t to = leastLoaded(i);
    tracked->ServedOn(to);
    if (to == i) return serve(std::move(socket), std::move(tracked));
    // The descriptor moves to the other thread's loop; should that loop
    // stop first, the socket closes with the dropped job.
    const auto protocol = ep.protocol();
    const int fd = socket.release(ec);
    if (ec) return;
    tcp::socket moved(acceptors[to]->get_executor());
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    asio::post(moved.get_executor(), [self = shared_from_this(), s = std::move(moved), t = std::move(tracked)]() mutable {
      if (self->state->stopping) return;
      self->serve(std::move(s), std::move(t));
    });
  }

  void serve(tcp::socket socket, std::shared_ptr<detail::Tracked> tracked) {
    if (state->tls)
      detail::AcceptTls(state, std::move(socket), std::move(tracked));
    else
      detail::ServeHttp1(state, std::move(socket), std::move(tracked));
  }

  std::expected<void, std::string> start() {
    if (auto l = listen(); !l) return l;
    state->loopLoad = std::vector<std::atomic<std::size_t>>(acceptors.size());
    if (state->config.OnListening) state->config.OnListening();
    // The table never fills: with no descriptor left the server could not
    // even make room by closing the idlest.
    maxConns = state->config.MaxConns;
    hardConns = maxConns;
    if (const auto limit = descriptorLimit(), used = descriptorsOpen() + kDescriptorReserve + acceptors.size();
        limit > used) {
      if (maxConns == 0 || maxConns >= limit - used) {
        maxConns = limit - used;
        hardConns = maxConns + kDescriptorReserve / 2;
        paced = true;
      }
    }
    {
      std::lock_guard lock(doneMu);
      started = true;
    }
    for (std::size_t i = 0; i < acceptors.size(); ++i) {
      asio::post(acceptors[i]->get_executor(), [self = shared_from_this(), i] { self->accept(i); });
    }
    return {};
  }

  void closeAcceptors() {
    std::vector<tcp::acceptor*> all;
    {
      std::lock_guard lock(doneMu);
      for (auto& acc : acceptors) all.push_back(acc.get());
    }
    // Each acceptor closes on its own thread; the wait is bounded, and what
    // the closing shares outlives it.
    struct Closing {
      std::mutex mu;
      std::condition_variable cv;
      bool closed = false;
    };
    for (auto* acc : all) {
      auto c = std::make_shared<Closing>();
      asio::post(acc->get_executor(), [self = shared_from_this(), acc, c] {
        beast::error_code ignored;
        acc->close(ignored);
        std::lock_guard lock(c->mu);
        c->closed = true;
        c->cv.notify_one();
      });
      std::unique_lock lock(c->mu);
      c->cv.wait_for(lock, std::chrono::seconds(2), [&] { return c->closed; });
    }
  }

  void waitClosed(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (state->connections.Size() > 0 && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  using Clock = std::chrono::steady_clock;
};

Server::Server(ServerConfig config) : impl_(std::make_shared<Impl>()) {
  impl_->state = std::make_shared<ServerState>();
  impl_->state->config = std::move(config);
  if (impl_->state->config.Runtime != nullptr) {
    impl_->state->runtime = impl_->state->config.Runtime;
  } else {
    ownRuntime_ = std::make_unique<Runtime>(Runtime::Options{.IoThreads = 2});
    impl_->state->runtime = ownRuntime_.get();
  }
}

Server::~Server() {
  Shutdown();
  // A runtime of our own stops with us; a shared one belongs to main.
  if (ownRuntime_) {
    ownRuntime_->Stop();
    ownRuntime_->Join();
  }
}

std::expected<void, std::string> Server::Start() { return impl_->start(); }

std::expected<void, std::string> Server::StartTLS() {
  auto ctx = detail::MakeTlsContext(impl_->state->config);
  if (!ctx) return std::unexpected(ctx.error());
  impl_->state->tls = std::move(*ctx);
  return impl_->start();
}

void Server::Wait() {
  std::unique_lock lock(impl_->doneMu);
  impl_->doneCv.wait(lock, [&] { return impl_->done || !impl_->started; });
}

std::expected<void, std::string> Server::ListenAndServe() {
  if (auto s = Start(); !s) return s;
  Wait();
  return {};
}

std::expected<void, std::string> Server::ListenAndServeTLS() {
  if (auto s = StartTLS(); !s) return s;
  Wait();
  return {};
}

void Server::Shutdown() { Shutdown(std::chrono::milliseconds(0)); }

void Server::Shutdown(std::chrono::milliseconds grace) {
  if (impl_->state->stopping.exchange(true)) return;
  impl_->closeAcceptors();
  // In flight requests finish within the grace; the rest is cut.
  if (grace.count() > 0) {
    for (auto& c : impl_->state->connections.Snapshot()) c->Shutdown();
    impl_->waitClosed(grace);
  }
  for (auto& c : impl_->state->connections.Snapshot()) c->Close();
  impl_->waitClosed(std::chrono::seconds(2));
  {
    std::lock_guard lock(impl_->doneMu);
    impl_->done = true;
  }
  impl_->doneCv.notify_all();
}

int Server::Port() const { return impl_->port; }

}  // namespace tessera::platform::http
