#include "platform/metrics/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tessera::platform::metrics {

namespace {

std::atomic<std::size_t> nextStripe{0};

// Values as the text format writes them: integers without a fraction, the
// rest in the shortest form that reads back the same.
void appendNumber(std::string& out, double v) {
  // to_chars would spell these values "nan" and "inf", so the format's own spellings are written
  // by hand.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
    out.append(buf, ec == std::errc() ? end : buf);
  }
}

void appendInt(std::string& out, std::int64_t v) {
  // The longest int64 takes 20 characters with its sign, so the conversion cannot run out of room
  // and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Unlike EscapeLabelValue this leaves double quotes alone, because help text is not quoted in the
// output.
std::string escapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Colons pass in metric names but not in label names, and a digit may not come first: "a:b" is
// valid as a metric only, "2xx" as neither. Labels starting with two underscores are refused.
bool validName(std::string_view n, bool label) {
  if (n.empty()) return false;
  for (std::size_t i = 0; i < n.size(); i++) {
    const char c = n[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!label && c == ':');
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return !(label && n.starts_with("__"));
}

// {a="x",b="y"} with an optional extra label (le) at the end; nothing when empty.
void appendLabels(std::string& out, const Labels& names, const Labels& values,
                  std::string_view extraName = {}, std::string_view extraValue = {}) {
  if (names.empty() && extraName.empty()) return;
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < names.size(); i++) {
    if (!first) out += ',';
    first = false;
    out += names[i];
    out += "=\"";
    // A missing value is written as an empty string, so a sample from a Func callback with too few
    // labels still gives a well-formed line.
    out += EscapeLabelValue(i < values.size() ? values[i] : std::string());
    out += '"';
  }
  if (!extraName.empty()) {
    if (!first) out += ',';
    out += extraName;
    out += "=\"";
    // Written unescaped, so callers must pass text without quotes, backslashes or newlines; the le
    // bounds are plain numbers.
    out += extraValue;
    out += '"';
  }
  out += '}';
}

std::string_view typeName(Type t) {
  switch (t) {
    case Type::Counter:
      return "counter";
    case Type::Gauge:
      return "gauge";
    case Type::Histogram:
      return "histogram";
  }
  return "untyped";
}

template <class Cells>
std::int64_t sumCells(const Cells& cells) {
  std::int64_t total = 0;
  // A single gauge cell may be negative, since one thread can add what another takes away: +1 in
  // stripe 3 and -1 in stripe 7 sum to 0. Cells are read one after another, so updates made
  // meanwhile may or may not be included.
  for (const auto& c : cells) total += c.v.load(std::memory_order_relaxed);
  return total;
}

}  // namespace

std::size_t detail::AssignStripe() { return nextStripe.fetch_add(1, std::memory_order_relaxed) % kStripes; }

std::int64_t Counter::Value() const { return sumCells(cells_); }
std::int64_t Gauge::Value() const { return sumCells(cells_); }

Histogram::Histogram(const std::vector<double>& bounds) : bounds_(bounds) {
  if (!std::is_sorted(bounds_.begin(), bounds_.end()))
    throw std::invalid_argument("histogram bounds not ascending");
  const std::size_t n = bounds_.size() + 1;
  // Rounds the bucket count up to whole groups of eight 8-byte counters and adds one spare group.
  // With 14 bounds n is 15, so the stride is 16 + 8 = 24. The spare 64 bytes keep stripes on
  // separate cache lines even if the array does not start on a line boundary.
  stride_ = (n + 7) / 8 * 8 + 8;
  buckets_ = std::make_unique<std::atomic<std::int64_t>[]>(stride_ * kStripes);
}

void Histogram::Observe(double v) {
  // The first bucket whose upper bound holds v; past the last bound, +Inf.
  // Searched from the bottom: most requests land in the first few buckets.
  std::size_t at = 0;
  const std::size_t n = bounds_.size();
  while (at < n && bounds_[at] < v) at++;
  const std::size_t s = StripeIndex();
  buckets_[s * stride_ + at].fetch_add(1, std::memory_order_relaxed);
  sums_[s].v.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot snap;
  const std::size_t n = bounds_.size() + 1;
  snap.cumulative.assign(n, 0);
  for (std::size_t s = 0; s < kStripes; s++) {
    for (std::size_t i = 0; i < n; i++)
      snap.cumulative[i] += buckets_[s * stride_ + i].load(std::memory_order_relaxed);
    snap.sum += sums_[s].v.load(std::memory_order_relaxed);
  }
  // Turns per-bucket counts into running totals, as le buckets include all smaller ones: 2, 0, 3
  // becomes 2, 2, 5. The last entry is thus the number of observations.
  for (std::size_t i = 1; i < n; i++) snap.cumulative[i] += snap.cumulative[i - 1];
  return snap;
}

// Series are never erased and each value sits behind its own pointer, so the returned reference
// stays valid as long as the family does.
template <class T>
T& Family<T>::With(const Labels& values, bool hideZero) {
  if (values.size() != labelCount_) throw std::invalid_argument("wrong number of label values");
  std::lock_guard lock(mu_);
  auto it = series_.find(values);
  if (it == series_.end()) {
    std::unique_ptr<T> value;
    if constexpr (std::is_same_v<T, metrics::Histogram>) {
      value = std::make_unique<T>(bounds_);
    } else {
      value = std::make_unique<T>();
    }
    it = series_.emplace(values, Series{values, std::move(value), hideZero}).first;
  } else if (!hideZero) {
    // One caller asking for a visible series is enough: the flag is cleared for good, and later
    // calls with hideZero set do not bring it back.
    it->second.hideZero = false;
  }
  return *it->second.value;
}

// With is defined in this source file, so other units can link only against the instantiations
// listed here; a new value type needs its own line.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// The caller must hold mu_. The returned reference survives later registrations, because map nodes
// do not move. For a known name the first help text stays.
Registry::Entry& Registry::entry(const std::string& name, const std::string& help, Type type,
                                 const Labels& labelNames) {
  if (!validName(name, false)) throw std::invalid_argument("invalid metric name " + name);
  for (const auto& l : labelNames) {
    // "le" is reserved because Expose appends it to the bucket lines of histograms.
    if (!validName(l, true) || l == "le") throw std::invalid_argument("invalid label name " + l);
  }
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    if (it->second.type != type || it->second.labelNames != labelNames || it->second.collect)
      throw std::logic_error("metric " + name + " registered twice with different shapes");
    return it->second;
  }
  Entry e;
  e.help = help;
  e.type = type;
  e.labelNames = labelNames;
  return entries_.emplace(name, std::move(e)).first->second;
}

Family<Counter>& Registry::Counter(const std::string& name, const std::string& help,
                                   const Labels& labelNames) {
  std::lock_guard lock(mu_);
  auto& e = entry(name, help, Type::Counter, labelNames);
  // Set up on the first registration only; later ones share the family. Plain new is used because
  // the constructor is private to Registry, which make_unique cannot reach.
  if (!e.counters) e.counters.reset(new Family<metrics::Counter>(labelNames.size(), {}));
  return *e.counters;
}

Family<Gauge>& Registry::Gauge(const std::string& name, const std::string& help, const Labels& labelNames) {
  std::lock_guard lock(mu_);
  auto& e = entry(name, help, Type::Gauge, labelNames);
  if (!e.gauges) e.gauges.reset(new Family<metrics::Gauge>(labelNames.size(), {}));
  return *e.gauges;
}

Family<Histogram>& Registry::Histogram(const std::string& name, const std::string& help,
                                       const Labels& labelNames, std::vector<double> bounds) {
  std::lock_guard lock(mu_);
  auto& e = entry(name, help, Type::Histogram, labelNames);
  // The bounds of the first registration stay in force; those passed with a later one are not
  // compared or used.
  if (!e.histograms) e.histograms.reset(new Family<metrics::Histogram>(labelNames.size(), std::move(bounds)));
  return *e.histograms;
}

void Registry::Func(const std::string& name, const std::string& help, Type type, const Labels& labelNames,
                    std::function<std::vector<Sample>()> collect) {
  if (type == Type::Histogram) throw std::invalid_argument("computed histograms are not supported");
  std::lock_guard lock(mu_);
  // Checked before entry, which would hand back an existing family of the same shape instead of
  // refusing it. A callback cannot be shared, so even an identical second registration throws.
  if (entries_.contains(name)) throw std::logic_error("metric " + name + " registered twice");
  auto& e = entry(name, help, type, labelNames);
  e.collect = std::move(collect);
}

std::string Registry::Expose() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& [name, e] : entries_) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += escapeHelp(e.help);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += typeName(e.type);
    out += '\n';
    // Stored counters and gauges arrive as integers and computed samples as doubles; the type of v
    // picks the matching formatter.
    auto plain = [&](const Labels& values, auto v) {
      out += name;
      appendLabels(out, e.labelNames, values);
      out += ' ';
      if constexpr (std::is_integral_v<decltype(v)>)
        appendInt(out, v);
      else
        appendNumber(out, v);
      out += '\n';
    };
    if (e.collect) {
      // The callback runs with the registry mutex held, so it must not register metrics in this
      // registry or call Expose on it: the mutex is not recursive.
      for (const auto& s : e.collect()) plain(s.labels, s.value);
    } else if (e.counters) {
      std::lock_guard l(e.counters->mu_);
      for (const auto& [_, s] : e.counters->series_) {
        const auto v = s.value->Value();
        if (v != 0 || !s.hideZero) plain(s.labels, v);
      }
    } else if (e.gauges) {
      std::lock_guard l(e.gauges->mu_);
      for (const auto& [_, s] : e.gauges->series_) {
        const auto v = s.value->Value();
        if (v != 0 || !s.hideZero) plain(s.labels, v);
      }
    } else if (e.histograms) {
      const auto& bounds = e.histograms->bounds_;
      std::lock_guard l(e.histograms->mu_);
      for (const auto& [_, s] : e.histograms->series_) {
        const auto snap = s.value->Read();
        if (snap.cumulative.back() == 0 && s.hideZero) continue;
        for (std::size_t i = 0; i < snap.cumulative.size(); i++) {
          std::string le;
          if (i < bounds.size())
            appendNumber(le, bounds[i]);
          else
            le = "+Inf";
          out += name;
          out += "_bucket";
          appendLabels(out, e.labelNames, s.labels, "le", le);
          out += ' ';
          appendInt(out, snap.cumulative[i]);
          out += '\n';
        }
        out += name;
        out += "_sum";
        appendLabels(out, e.labelNames, s.labels);
        out += ' ';
        appendNumber(out, snap.sum);
        out += '\n';
        out += name;
        out += "_count";
        appendLabels(out, e.labelNames, s.labels);
        out += ' ';
        // Taken from the same snapshot as the buckets, so _count always equals the +Inf bucket
        // even while other threads are observing.
        appendInt(out, snap.cumulative.back());
        out += '\n';
      }
    }
  }
  return out;
}

Registry& Default() {
  static Registry registry;
  return registry;
}

// Backslash, double quote and newline would break the quoted value or its line, so each becomes a
// two-character escape.
std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::vector<double> LatencyBuckets() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

namespace {

// Fields of /proc/self/stat after the command name, which may hold blanks.
std::vector<std::string> procStat() {
  std::ifstream f("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  // Searches from the end because the command name may itself contain a closing parenthesis.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string w; rest >> w;) fields.push_back(w);
  return fields;  // fields[0] is the state, field 3 of the man page
}

double field(const std::vector<std::string>& f, std::size_t manIndex) {
  // The man page counts from 1 with the pid and the command name first.
  const std::size_t i = manIndex - 3;
  if (i >= f.size()) return 0;
  return std::strtod(f[i].c_str(), nullptr);
}

double bootTime() {
  std::ifstream f("/proc/stat");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

std::vector<Sample> one(double v) { return {Sample{{}, v}}; }

}  // namespace

// Call once per registry: Func throws on a name it already knows.
void RegisterProcessMetrics(Registry& r) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  r.Func("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Type::Counter, {},
         [ticks] {
           const auto f = procStat();
           // Fields 14 and 15 are user and system time in clock ticks: 250 + 50 ticks at 100 per
           // second give 3 seconds.
           return one((field(f, 14) + field(f, 15)) / ticks);
         });
  r.Func("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge, {},
         [page] { return one(field(procStat(), 24) * page); });
  r.Func("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::Gauge, {},
         [] { return one(field(procStat(), 23)); });
  // Field 22 counts ticks from boot to process start, so the boot time is added to get seconds
  // since the epoch.
  r.Func("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", Type::Gauge,
         {}, [ticks] { return one(bootTime() + field(procStat(), 22) / ticks); });
  r.Func("process_open_fds", "Number of open file descriptors.", Type::Gauge, {}, [] {
    double n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (const dirent* e = readdir(d)) {
        // Skips the "." and ".." entries, which are not descriptors.
        if (e->d_name[0] != '.') n++;
      }
      closedir(d);
      n--;  // the descriptor of the listing itself
    }
    return one(n);
  });
  r.Func("process_max_fds", "Maximum number of open file descriptors.", Type::Gauge, {}, [] {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // An unlimited setting becomes infinity, which appendNumber prints as +Inf.
    return one(rl.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(rl.rlim_cur));
  });
}

}  // namespace tessera::platform::metrics
