/*
 * Checks the metrics registry through the text it exposes and through the values its instruments
 * report. A test asks the registry for a family, picks a series in it with a list of label values,
 * records on that series and then compares the result. The threaded test checks that striped
 * counts add up once the writers have been joined. The last test parses the exposed text to judge
 * the process metrics, whose values can only be bounded and not predicted.
 */
#include "platform/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace tessera::platform::metrics {
namespace {

TEST(Registry, ExposesEachTypeInTheTextFormat) {
  struct Case {
    std::string name;
    // Fills a registry made for this case alone, so the expected text can be the whole output.
    std::function<void(Registry&)> fill;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"counter without labels", [](Registry& r) { r.Counter("a_total", "Things.").With({}).Inc(3); },
       "# HELP a_total Things.\n# TYPE a_total counter\na_total 3\n"},
      {"label values and help escaped",
       [](Registry& r) { r.Counter("b_total", "Back\\slash\nand line.", {"l"}).With({"q\"u\\o\nte"}).Inc(); },
       "# HELP b_total Back\\\\slash\\nand line.\n# TYPE b_total counter\nb_total{l=\"q\\\"u\\\\o\\nte\"} "
       "1\n"},
      {"gauge goes down",
       [](Registry& r) {
         // The gauge goes from 5 to -2, so values below zero must be kept and printed.
         auto& g = r.Gauge("c", "Open.", {"p"}).With({"x"});
         g.Add(5);
         g.Add(-7);
       },
       "# HELP c Open.\n# TYPE c gauge\nc{p=\"x\"} -2\n"},
      {"histogram buckets are cumulative",
       [](Registry& r) {
         auto& h = r.Histogram("d_seconds", "Time.", {"g"}, {0.1, 1}).With({"api"});
         // Bounds are inclusive and buckets cumulative: 0.05 and 0.1 count under le="0.1" (2), 0.5
         // joins them under le="1" (3), and 2.0 shows only under le="+Inf" (4). The sum is 2.65.
         for (double v : {0.05, 0.1, 0.5, 2.0}) h.Observe(v);
       },
       "# HELP d_seconds Time.\n# TYPE d_seconds histogram\n"
       "d_seconds_bucket{g=\"api\",le=\"0.1\"} 2\nd_seconds_bucket{g=\"api\",le=\"1\"} 3\n"
       "d_seconds_bucket{g=\"api\",le=\"+Inf\"} 4\nd_seconds_sum{g=\"api\"} 2.65\nd_seconds_count{g=\"api\"} "
       "4\n"},
      {"hidden while zero",
       [](Registry& r) {
         // The flag to With applies to one series, not to the family. "hidden" is left out because
         // it is still zero, "shown" appears after its increment, and "zero", made without the
         // flag, is printed as 0.
         auto& f = r.Counter("e_total", "E.", {"k"});
         f.With({"shown"}, true).Inc();
         (void)f.With({"hidden"}, true);
         (void)f.With({"zero"});
       },
       "# HELP e_total E.\n# TYPE e_total counter\ne_total{k=\"shown\"} 1\ne_total{k=\"zero\"} 0\n"},
      {"computed at scrape",
       [](Registry& r) {
         // The callback hands over complete samples, each a list of label values and a number, so
         // no series is created through With.
         r.Func("f_info", "F.", Type::Gauge, {"version"}, [] { return std::vector<Sample>{{{"1.2"}, 1}}; });
       },
       "# HELP f_info F.\n# TYPE f_info gauge\nf_info{version=\"1.2\"} 1\n"},
      {"families in name order",
       [](Registry& r) {
         // Registered as z before y, so output in registration order would fail.
         r.Counter("z_total", "Z.").With({});
         r.Counter("y_total", "Y.").With({});
       },
       "# HELP y_total Y.\n# TYPE y_total counter\ny_total 0\n# HELP z_total Z.\n# TYPE z_total "
       "counter\nz_total 0\n"},
  };
  for (const auto& c : cases) {
    Registry r;
    c.fill(r);
    EXPECT_EQ(r.Expose(), c.want) << c.name;
  }
}

TEST(Registry, SameNameSameFamilyOtherShapeRefused) {
  Registry r;
  // Asking twice for the same name, labels and values must reach the same series, hence the total
  // of 2 below.
  r.Counter("a_total", "A.", {"x"}).With({"1"}).Inc();
  r.Counter("a_total", "A.", {"x"}).With({"1"}).Inc();
  EXPECT_EQ(r.Counter("a_total", "A.", {"x"}).With({"1"}).Value(), 2);
  // A known name with other label names or another type is a logic_error, also when it comes
  // through Func. A wrong number of label values is an invalid_argument.
  EXPECT_THROW(r.Counter("a_total", "A.", {"y"}), std::logic_error);
  EXPECT_THROW(r.Gauge("a_total", "A.", {"x"}), std::logic_error);
  EXPECT_THROW(r.Func("a_total", "A.", Type::Counter, {}, [] { return std::vector<Sample>{}; }),
               std::logic_error);
  EXPECT_THROW(r.Counter("a_total", "A.", {"x"}).With({"1", "2"}), std::invalid_argument);
  for (const std::string bad : {"", "1a", "a-b", "a b"})
    EXPECT_THROW(r.Counter(bad, "."), std::invalid_argument) << bad;
  // "le" is the label that histograms use for their buckets.
  for (const std::string bad : {"le", "__x", "a:b", "1"})
    EXPECT_THROW(r.Counter("ok", ".", {bad}), std::invalid_argument) << bad;
}

// Threads add to their own stripes; the scrape must still see every add.
TEST(Registry, ConcurrentCountsAreAllSummed) {
  Registry r;
  auto& c = r.Counter("n_total", "N.").With({});
  auto& g = r.Gauge("open", "Open.").With({});
  auto& h = r.Histogram("t_seconds", "T.", {}, {0.5}).With({});
  constexpr int kThreads = 3 * static_cast<int>(kStripes) / 2;  // more threads than stripes
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        c.Inc();
        g.Add(1);
        g.Add(-1);
        // Even threads land in the 0.5 bucket and odd ones above it. Both values are exact in
        // binary, so the sum does not depend on the order of the additions.
        h.Observe(t % 2 == 0 ? 0.25 : 1.0);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), kThreads * kEach);
  EXPECT_EQ(g.Value(), 0);
  const auto snap = h.Read();
  EXPECT_EQ(snap.cumulative.back(), kThreads * kEach);
  // Thread numbers start at 0, so the even ones are the larger half when the count is odd: of 5
  // threads, 0, 2 and 4 are even, (5 + 1) / 2 = 3, and 5 / 2 = 2 are odd.
  EXPECT_EQ(snap.cumulative.front(), (kThreads + 1) / 2 * kEach);
  EXPECT_DOUBLE_EQ(snap.sum, (kThreads + 1) / 2 * kEach * 0.25 + kThreads / 2 * kEach * 1.0);
}

// Finds the value of a sample without labels. The newline before and the space after the name keep
// comment lines and longer names from matching, and both are skipped by the + 2. A missing sample
// gives -1, which fails the lower bounds in the test below.
double sampleOf(const std::string& text, const std::string& name) {
  const auto at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + name.size() + 2));
}

TEST(ProcessMetrics, ReadFromProc) {
  Registry r;
  RegisterProcessMetrics(r);
  const std::string text = r.Expose();
  EXPECT_GT(sampleOf(text, "process_resident_memory_bytes"), 0) << text;
  EXPECT_GT(sampleOf(text, "process_virtual_memory_bytes"), sampleOf(text, "process_resident_memory_bytes"));
  EXPECT_GE(sampleOf(text, "process_cpu_seconds_total"), 0) << text;
  EXPECT_GT(sampleOf(text, "process_max_fds"), 0) << text;
  // stdin, stdout and stderr at least; the listing's own descriptor is not counted.
  EXPECT_GE(sampleOf(text, "process_open_fds"), 3) << text;
  const double start = sampleOf(text, "process_start_time_seconds");
  const double now = static_cast<double>(std::time(nullptr));
  // std::time drops the fraction of a second, so a start time in the current second may be
  // slightly ahead of it.
  EXPECT_LE(start, now + 1) << text;
  // The lower bound catches a start time that is not counted from the epoch, such as seconds since
  // boot.
  EXPECT_GT(start, now - 86400 * 365) << text;
}

}  // namespace
}  // namespace tessera::platform::metrics
