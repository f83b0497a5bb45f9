/*
 * Turns a finished SQL statement into one text log entry and hands it to a replaceable sink, or to
 * standard output when none is set. StatementLog::Write formats the entry through RenderStatement,
 * which walks the text with ReplacePlaceholders and fills placeholders from the argument list in
 * order. The sink is the only shared state: the mutex guards it, while formatting and output run
 * outside the lock.
 */
#include "platform/sqllog/sqllog.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace tessera::platform::sqllog {

namespace {

std::string localDateTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string renderValue(const Value& v) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "NULL"; }
    std::string operator()(std::int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const {
      std::string out = "'";
      for (char c : s) {
        // A quote inside the text is doubled, so it's is rendered as 'it''s'.
        if (c == '\'') out += '\'';
        out += c;
      }
      out += '\'';
      return out;
    }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace

std::string ReplacePlaceholders(std::string_view sql, const std::function<bool(std::string& out)>& onPlaceholder) {
  std::string out;
  out.reserve(sql.size() + 16);
  // Holds the quote character that opened the current literal, or 0 outside one. A doubled quote
  // closes the literal and reopens it at once, so the question mark in 'a''?' is still kept.
  char quote = 0;
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      if (!onPlaceholder(out)) out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// With duplicate column names the first one wins.
int Rows::Column(std::string_view name) const {
  for (std::size_t i = 0; i < Columns.size(); ++i) {
    if (Columns[i] == name) return static_cast<int>(i);
  }
  return -1;
}

std::string RenderStatement(std::string_view sql, const std::vector<Value>& args) {
  std::size_t next = 0;
  return ReplacePlaceholders(sql, [&](std::string& out) {
    // When the arguments run out, the remaining placeholders stay: "a=? AND b=?" with the single
    // value 1 gives "a=1 AND b=?". Surplus arguments are ignored.
    if (next >= args.size()) return false;
    out += renderValue(args[next++]);
    return true;
  });
}

void StatementLog::SetSink(LogSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void StatementLog::Write(const std::source_location& loc, std::chrono::system_clock::time_point start,
                         std::chrono::steady_clock::duration took, std::string_view sql,
                         const std::vector<Value>& args, std::int64_t rows, const std::string* error) {
  const std::string when = localDateTime(start);
  const std::string where = fmt::format("{}:{}", loc.file_name(), loc.line());
  std::string entry;
  // The error line goes into the same string as the statement line, so both reach the sink in one
  // call.
  if (error != nullptr) entry += fmt::format("{} {} error: {}\n", when, where, *error);
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  entry += fmt::format("{} {} [{:.2f}ms] [rows:{}] {}\n", when, where, ms, rows, RenderStatement(sql, args));
  LogSink sink;
  {
    // The sink is copied under the lock and called after its release, so a sink that itself calls
    // SetSink or Write does not deadlock. A sink that was just replaced may still receive an entry
    // already under way.
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  if (sink) {
    sink(entry);
    return;
  }
  // One fwrite per entry keeps concurrent entries from interleaving.
  std::fwrite(entry.data(), 1, entry.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tessera::platform::sqllog
