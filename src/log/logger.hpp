#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessera::log {

namespace detail {

// Texts get no separating space from their neighbours in Print.
template <typename T>
concept Text = std::convertible_to < const std::decay_t<T>
&, std::string_view > ;

// A list of texts is written as its items between square brackets,
// separated by single spaces: [ADMIN USER].
template <typename T>
concept TextList = !Text<T> && requires(const T& v) {
  { *std::begin(v) } -> std::convertible_to<std::string_view>;
  std::end(v);
};

template <typename T>
void appendOperand(std::string& out, const T& v) {
  if constexpr (Text<T>) {
    out += std::string_view(v);
  } else if constexpr (TextList<T>) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ' ';
      out += std::string_view(item);
      first = false;
    }
    out += ']';
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace detail

// The process-wide line logger. Every line gets the local "YYYY/MM/DD HH:MM:SS "
// prefix and a final newline, and is written whole with one write(2) to each
// destination (standard output, then the log file) under one lock, so lines
// from concurrent requests never interleave. Write errors are ignored.
class StdLogger {
 public:
  // Operands concatenated; a space only between two operands that are both
  // not texts.
  template <typename... Args>
  void Print(const Args&... args) {
    Output(sprint(args...));
  }
  // Operands separated by single spaces.
  template <typename... Args>
  void Println(const Args&... args) {
    Output(sprintln(args...));
  }
  // {fmt} syntax: Printf("BODY : {}", x). Use List() for a list of texts.
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Output(fmt::format(f, std::forward<Args>(args)...));
  }
  // As Print / Printf, then the process ends at once with status 1: no
  // destructors, no atexit handlers, no unlocking.
  template <typename... Args>
  [[noreturn]] void Fatal(const Args&... args) {
    Output(sprint(args...));
    exitNow();
  }
  template <typename... Args>
  [[noreturn]] void Fatalln(const Args&... args) {
    Output(sprintln(args...));
    exitNow();
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
    Output(fmt::format(f, std::forward<Args>(args)...));
    exitNow();
  }

  // Writes one line: prefix, message, and a newline when missing.
  void Output(std::string_view message);

  // The log file destination; -1 for none. Used by SetFile / CloseFile.
  void SetFileDescriptor(int fd);
  // Detaches the log file and returns its descriptor (-1 when none).
  int ReleaseFileDescriptor();

  // Test hook: an extra destination that receives every complete line (prefix
  // and newline included) under the same lock. Returns an id for RemoveSink.
  using Sink = std::function<void(std::string_view line)>;
  int AddSink(Sink sink);
  void RemoveSink(int id);
  // Test hook: whether lines go to standard output (on by default).
  void SetStdout(bool enabled);

  // "YYYY/MM/DD HH:MM:SS " for the current local time.
  static std::string Prefix();

  template <typename... Args>
  static std::string sprint(const Args&... args) {
    std::string out;
    bool prevText = true;  // no space before the first operand
    (
        [&] {
          constexpr bool isText = detail::Text<Args>;
          if (!prevText && !isText) out += ' ';
          detail::appendOperand(out, args);
          prevText = isText;
        }(),
        ...);
    (void)prevText;
    return out;
  }
  template <typename... Args>
  static std::string sprintln(const Args&... args) {
    std::string out;
    bool first = true;
    (
        [&] {
          if (!first) out += ' ';
          detail::appendOperand(out, args);
          first = false;
        }(),
        ...);
    (void)first;
    return out;
  }

 private:
  [[noreturn]] static void exitNow();

  std::mutex mu_;
  int fileFd_ = -1;
  bool stdout_ = true;
  int nextSink_ = 0;
  std::vector<std::pair<int, Sink>> sinks_;
};

// The logger every part of the server writes through.
extern StdLogger Logger;

// A list of texts in the log's list form, "[a b c]", for Printf operands.
template <detail::TextList T>
std::string List(const T& v) {
  std::string out;
  detail::appendOperand(out, v);
  return out;
}

// Writes line in full to fd, retrying short writes; errors are ignored.
void WriteFull(int fd, std::string_view line);

}  // namespace tessera::log
