#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The values and rows of every SQL store, and its statement log.
namespace tessera::platform::sqllog {

// Value is a value bound to a "?" placeholder or read from a column.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, bool>;

// Rows is the result of a query: column names and one vector of values per row.
struct Rows {
  std::vector<std::string> Columns;
  std::vector<std::vector<Value>> Values;

  // Column returns the index of a column by name, or -1.
  [[nodiscard]] int Column(std::string_view name) const;
};

// RenderStatement returns the statement text with each placeholder replaced by
// its value, for the statement log: texts in single quotes, numbers and
// booleans bare, NULL for absent values.
std::string RenderStatement(std::string_view sql, const std::vector<Value>& args);

// ReplacePlaceholders copies sql and hands every "?" outside quotes to
// onPlaceholder, which appends its replacement to out, or returns false to
// keep the "?".
std::string ReplacePlaceholders(std::string_view sql, const std::function<bool(std::string& out)>& onPlaceholder);

// LogSink is where statement log entries go; standard output unless tests
// replace it.
using LogSink = std::function<void(std::string_view entry)>;

// StatementLog is one store's statement log; each store keeps its own, so
// that tests can read them apart.
class StatementLog {
 public:
  // SetSink replaces where entries go.
  void SetSink(LogSink sink);
  // Write writes one entry: when and where the statement ran, how long it
  // took, the rows it touched and its text with the values in place, after a
  // line with the error when it failed.
  void Write(const std::source_location& loc, std::chrono::system_clock::time_point start,
             std::chrono::steady_clock::duration took, std::string_view sql, const std::vector<Value>& args,
             std::int64_t rows, const std::string* error);

 private:
  std::mutex mu_;
  LogSink sink_;
};

}  // namespace tessera::platform::sqllog
