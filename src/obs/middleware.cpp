#include "obs/middleware.hpp"

#include <array>
#include <chrono>
#include <memory>

#include "platform/metrics/metrics.hpp"

namespace tessera::obs {

namespace http = platform::http;
namespace metrics = platform::metrics;

namespace {

// A type of its own in the unnamed namespace, so code in other files cannot name this context key.
enum class key : int {};
constexpr key noteKey{0};

// What handlers further in tell the access log about their request.
struct Note {
  std::string login;
};

constexpr std::array<std::string_view, 3> kGroups = {"static", "api", "auth"};
// Methods outside this list count as "OTHER", so that a client cannot make
// up series.
constexpr std::array<std::string_view, 8> kMethods = {"GET",    "HEAD",    "POST",  "PUT",
                                                      "DELETE", "OPTIONS", "PATCH", "OTHER"};
constexpr std::array<std::string_view, 5> kClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};

// The positions follow kGroups; a group that is neither "api" nor "auth" falls to 0, "static".
std::size_t groupIndex(std::string_view g) { return g == "api" ? 1 : g == "auth" ? 2 : 0; }

std::size_t methodIndex(std::string_view m) {
  // The loop stops before the last entry, "OTHER", which is the fallback. The comparison is
  // case-sensitive: "GET" gives 0, while "get" and "PROPFIND" give 7.
  for (std::size_t i = 0; i + 1 < kMethods.size(); i++) {
    if (kMethods[i] == m) return i;
  }
  return kMethods.size() - 1;
}

std::size_t classIndex(int status) {
  const int c = status / 100;
  // Out-of-range codes are clamped so that the result fits kClasses: 404 gives 3 ("4xx"), 99 gives
  // 0 and 700 gives 4.
  return c < 1 ? 0 : c > 5 ? 4 : static_cast<std::size_t>(c - 1);
}

struct RequestMetrics {
  std::array<std::array<std::array<metrics::Counter*, kClasses.size()>, kMethods.size()>, kGroups.size()>
      requests{};
  std::array<metrics::Histogram*, kGroups.size()> latency{};
  std::array<metrics::Counter*, kGroups.size()> bytes{};

  RequestMetrics() {
    auto& reg = metrics::Default();
    auto& req =
        reg.Counter("tessera_http_requests_total", "HTTP requests by method, status class and route group.",
                    {"method", "status", "group"});
    auto& lat = reg.Histogram("tessera_http_request_duration_seconds",
                              "Time from the request's arrival to the end of its answer, by route group.",
                              {"group"}, metrics::LatencyBuckets());
    auto& sent = reg.Counter("tessera_http_response_bytes_total",
                             "Body bytes sent in answers, by route group.", {"group"});
    for (std::size_t g = 0; g < kGroups.size(); g++) {
      const std::string group(kGroups[g]);
      for (std::size_t m = 0; m < kMethods.size(); m++) {
        for (std::size_t c = 0; c < kClasses.size(); c++) {
          // The array is indexed group, method, class, but the label values must follow the order
          // declared above: method, status, group. There are 3 * 8 * 5 = 120 series.
          requests[g][m][c] = &req.With({std::string(kMethods[m]), std::string(kClasses[c]), group}, true);
        }
      }
      latency[g] = &lat.With({group});
      bytes[g] = &sent.With({group});
    }
  }
};

RequestMetrics& requestMetrics() {
  static RequestMetrics m;
  return m;
}

// Passes everything on while noting the status and the body bytes accepted.
class RecordingWriter final : public http::ResponseWriter {
 public:
  explicit RecordingWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    // The first code is kept; a later call is still passed on but does not change what is
    // recorded.
    if (status == 0) status = code;
    w_.WriteHeader(code);
  }
  bool Write(std::string_view data) override {
    // A body written without WriteHeader counts as a 200.
    if (status == 0) status = 200;
    const bool ok = w_.Write(data);
    if (ok) bytes += static_cast<std::int64_t>(data.size());
    return ok;
  }
  void Flush() override { w_.Flush(); }
  [[nodiscard]] bool HeaderWritten() const override { return w_.HeaderWritten(); }

  int status = 0;
  std::int64_t bytes = 0;

 private:
  http::ResponseWriter& w_;
};

}  // namespace

std::string_view RouteGroup(std::string_view path) {
  // The sign-in routes match exactly, case included. For the API, "/api" and "/api/x" match but
  // "/apidocs" is static. The views returned point at literals, so they stay valid after the path
  // changes.
  if (path == "/Login" || path == "/OAuth2Login" || path == "/OAuth2Callback" || path == "/Logout")
    return "auth";
  if (path == "/api" || path.starts_with("/api/")) return "api";
  return "static";
}

void NoteLogin(const http::Request& r, const std::string& login) {
  // Without a note in the context, as when the access log is off, this does nothing. The pointer
  // form of any_cast gives null on another type instead of throwing.
  if (const std::any* v = r.Ctx.Value(noteKey)) {
    if (auto* const* note = std::any_cast<Note*>(v)) (*note)->login = login;
  }
}

http::Handler Observe(http::Handler next, AccessLog* log, bool withMetrics) {
  RequestMetrics* m = withMetrics ? &requestMetrics() : nullptr;
  return [next = std::move(next), log, m](http::ResponseWriter& w, http::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    // The wall clock only for the log's time stamp.
    const auto arrived =
        log != nullptr ? std::chrono::system_clock::now() : std::chrono::system_clock::time_point{};
    // The note lives on this frame: the guard writes it before the handler
    // returns, and a pointer fits in the context without an allocation of its own.
    Note note;
    if (log != nullptr) r.Ctx = r.Ctx.WithValue(noteKey, &note);
    // Taken before the handler runs: inner routers may strip prefixes.
    const std::string_view group = RouteGroup(r.Url.Path);
    const std::size_t gi = groupIndex(group);
    const std::size_t mi = methodIndex(r.Method);
    RecordingWriter rw(w);
    auto finish = [&] {
      const int status = rw.status == 0 ? 200 : rw.status;
      const std::int64_t bytes = r.Method == "HEAD" ? 0 : rw.bytes;
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (m != nullptr) {
        m->requests[gi][mi][classIndex(status)]->Inc();
        m->latency[gi]->Observe(std::chrono::duration<double>(elapsed).count());
        if (bytes > 0) m->bytes[gi]->Inc(bytes);
      }
      if (log != nullptr) {
        // Views of the request, which outlives the push; routers that strip
        // a prefix work on a copy, so the target and path are as they came.
        AccessRecord rec;
        rec.time = arrived;
        rec.remoteAddr = r.RemoteAddr;
        rec.method = r.Method;
        rec.path = r.Url.Path;
        rec.target = r.RequestURI;
        rec.proto = r.Proto;
        if (const std::string* ua = r.Header.Find("User-Agent")) rec.userAgent = *ua;
        if (const std::string* ref = r.Header.Find("Referer")) rec.referer = *ref;
        rec.status = status;
        rec.bytes = bytes;
        rec.durationMs = std::chrono::duration<double, std::milli>(elapsed).count();
        rec.user = note.login;
        log->Push(rec);
      }
    };
    try {
      next(rw, r);
    } catch (...) {
      // The request is abandoned; it still counts, as an error unless an
      // answer had begun.
      if (rw.status == 0) rw.status = 500;
      finish();
      throw;
    }
    finish();
  };
}

}  // namespace tessera::obs
