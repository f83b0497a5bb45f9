#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tessera::obs {

// What the access log keeps of one request, filled in by the serving thread.
// The fields view the request's own text: a record lives on the serving
// frame and is formatted before Push returns, so nothing is copied.
struct AccessRecord {
  std::chrono::system_clock::time_point time;  // when the request arrived
  std::string_view remoteAddr;                 // "ip:port", IPv6 in brackets
  std::string_view method;
  std::string_view path;    // decoded
  std::string_view target;  // the request target as sent, query unmasked
  std::string_view proto;   // "HTTP/1.1", "HTTP/2.0"
  int status = 0;
  std::int64_t bytes = 0;  // body bytes sent
  double durationMs = 0;
  std::string_view user;  // login of a valid token, else empty
  std::string_view userAgent;
  std::string_view referer;
};

enum class AccessFormat { Combined, Json };

// The parts of a query with the member "token" masked as "***"; the other
// members keep their text as it was sent.
std::string MaskQuery(std::string_view rawQuery);
// A URL (a Referer) with every member "token" of its query or fragment
// masked and any user:password@ before the host dropped.
std::string MaskURL(std::string_view url);

// The Combined Log Format, followed by the protocol and the request time in
// milliseconds. Cookies and Authorization are never part of a record.
std::string FormatCombined(const AccessRecord& r);
// One JSON object: time, client, method, path, query, protocol, status,
// bytes, duration_ms, user, user_agent, referer.
std::string FormatJson(const AccessRecord& r);
// The same lines appended to out, which the log's buffers use so that a
// line is never a string of its own.
void AppendCombined(std::string& out, const AccessRecord& r);
void AppendJson(std::string& out, const AccessRecord& r);

// The log: each serving thread formats its lines into a bounded buffer of its
// own, and one writer thread takes the buffers every few milliseconds, so that
// a slow disk never slows serving and no memory moves between threads per
// request. A full buffer drops the line and counts it in
// tessera_access_log_dropped_total.
class AccessLog {
 public:
  // destination is "stdout" or a file path (created 0600, appended).
  static std::expected<std::unique_ptr<AccessLog>, std::string> Open(const std::string& destination,
                                                                     AccessFormat format);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Never waits on the writer; the line is dropped when this thread's buffer
  // is full.
  void Push(const AccessRecord& record);
  void Push(std::unique_ptr<AccessRecord> record) { Push(*record); }
  // Makes the writer open the file again (after logrotate moved it away).
  void Reopen();
  // Writes what is queued and stops the writer; later records are dropped.
  void Close();

  [[nodiscard]] std::int64_t Dropped() const;

 private:
  AccessLog(std::string path, int fd, AccessFormat format);
  void run();
  bool drain();  // true when it wrote something
  void reopenNow();

  struct Buffers;
  std::unique_ptr<Buffers> buffers_;
  const std::uint64_t id_;  // tells this log's buffers from an earlier one's at the same address
  const std::string path_;  // empty for stdout
  int fd_;
  const AccessFormat format_;
  std::atomic<bool> reopen_{false};
  std::atomic<bool> stop_{false};
  // The writer sleeps on this between rounds; Reopen and Close cut the sleep short.
  std::mutex wakeMu_;
  std::condition_variable wake_;
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;
  std::thread writer_;
};

// Reads ACCESS_LOG and ACCESS_LOG_FORMAT; null when ACCESS_LOG is empty.
// A bad format or a file that cannot be opened is an error text.
std::expected<std::unique_ptr<AccessLog>, std::string> AccessLogFromEnv();

}  // namespace tessera::obs
