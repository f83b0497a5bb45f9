#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::platform::metrics {

// Counting happens on the serving threads, so a value is spread over stripes:
// each thread adds to its own stripe without a lock and without sharing a
// cache line with other threads; a scrape sums the stripes.
inline constexpr std::size_t kStripes = 32;

namespace detail {
std::size_t AssignStripe();
}

// The stripe of the calling thread, fixed at its first use. Inline, with a
// constant-initialised slot, so that counting is a TLS load and one add.
inline std::size_t StripeIndex() {
  thread_local std::size_t index = kStripes;
  if (index == kStripes) [[unlikely]]
    index = detail::AssignStripe();
  return index;
}

struct alignas(64) StripedCell {
  std::atomic<std::int64_t> v{0};
};

// A value that only grows.
class Counter {
 public:
  void Inc(std::int64_t n = 1) { cells_[StripeIndex()].v.fetch_add(n, std::memory_order_relaxed); }
  [[nodiscard]] std::int64_t Value() const;

 private:
  StripedCell cells_[kStripes];
};

// A value that goes up and down (open connections).
class Gauge {
 public:
  void Add(std::int64_t n) { cells_[StripeIndex()].v.fetch_add(n, std::memory_order_relaxed); }
  [[nodiscard]] std::int64_t Value() const;

 private:
  StripedCell cells_[kStripes];
};

// Observations counted into fixed buckets (upper bounds, ascending), with
// their sum.
class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<std::int64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
  };
  [[nodiscard]] Snapshot Read() const;

 private:
  struct alignas(64) SumCell {
    std::atomic<double> v{0};
  };
  std::vector<double> bounds_;
  // kStripes runs of bucket counts, each padded by a cache line so that no
  // two stripes share one.
  std::size_t stride_;
  std::unique_ptr<std::atomic<std::int64_t>[]> buckets_;
  SumCell sums_[kStripes];
};

using Labels = std::vector<std::string>;

// One labelled sample of a value computed at scrape time.
struct Sample {
  Labels labels;
  double value = 0;
};

enum class Type { Counter, Gauge, Histogram };

// A metric family: one name, one help text, one list of label names, and a
// series per list of label values. With() looks the series up under a lock,
// so hot paths take their series once and keep the reference.
template <class T>
class Family {
 public:
  // hideZero leaves a series out of the exposition while it is zero, for
  // families whose label space is precreated but mostly unused.
  T& With(const Labels& values, bool hideZero = false);

 private:
  friend class Registry;
  Family(std::size_t labelCount, std::vector<double> bounds)
      : labelCount_(labelCount), bounds_(std::move(bounds)) {}
  struct Series {
    Labels labels;
    std::unique_ptr<T> value;
    bool hideZero;
  };
  std::size_t labelCount_;
  std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<Labels, Series> series_;
};

// The set of families one /metrics page shows, in the Prometheus text format
// 0.0.4. Registering a name again returns the family already there, so that
// separate units can share one; a different type or label list under a known
// name is a programming error and throws.
class Registry {
 public:
  Family<metrics::Counter>& Counter(const std::string& name, const std::string& help,
                                    const Labels& labelNames = {});
  Family<metrics::Gauge>& Gauge(const std::string& name, const std::string& help,
                                const Labels& labelNames = {});
  Family<metrics::Histogram>& Histogram(const std::string& name, const std::string& help,
                                        const Labels& labelNames, std::vector<double> bounds);
  // A family whose samples are computed on each scrape (figures owned by
  // someone else: queue lengths, certificate lifetimes, process figures).
  void Func(const std::string& name, const std::string& help, Type type, const Labels& labelNames,
            std::function<std::vector<Sample>()> collect);

  // The whole exposition, families in name order.
  [[nodiscard]] std::string Expose() const;

 private:
  struct Entry {
    std::string help;
    Type type;
    Labels labelNames;
    std::unique_ptr<Family<metrics::Counter>> counters;
    std::unique_ptr<Family<metrics::Gauge>> gauges;
    std::unique_ptr<Family<metrics::Histogram>> histograms;
    std::function<std::vector<Sample>()> collect;
  };
  Entry& entry(const std::string& name, const std::string& help, Type type, const Labels& labelNames);

  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The process-wide registry that the server's parts count into.
Registry& Default();

// process_resident_memory_bytes, process_virtual_memory_bytes,
// process_cpu_seconds_total, process_open_fds, process_max_fds and
// process_start_time_seconds, read from /proc on each scrape.
void RegisterProcessMetrics(Registry& r);

// Content-Type of the exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Buckets for request latencies, in seconds.
std::vector<double> LatencyBuckets();

// Text of a label value or help text as the format escapes it.
std::string EscapeLabelValue(std::string_view v);

}  // namespace tessera::platform::metrics
