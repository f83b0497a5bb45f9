#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "support/child.hpp"

namespace tessera::log::testing {

// "YYYY/MM/DD HH:MM:SS " at the start of a line.
inline const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
inline constexpr std::size_t kPrefixLen = 20;

// Collects the logger's lines (prefix checked and removed, newline removed)
// and keeps them off standard output while the test runs.
class LogCapture {
 public:
  LogCapture() {
    Logger.SetStdout(false);
    id_ = Logger.AddSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      raw_.emplace_back(line);
    });
  }
  ~LogCapture() {
    Logger.RemoveSink(id_);
    Logger.SetStdout(true);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Messages without prefix and final newline; a malformed line fails the test.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : raw_) {
      EXPECT_TRUE(std::regex_search(l, kPrefix)) << "no date prefix: " << l;
      EXPECT_TRUE(!l.empty() && l.back() == '\n') << "no final newline: " << l;
      out.push_back(l.substr(kPrefixLen, l.size() - kPrefixLen - 1));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> raw_;
  int id_ = 0;
};

using tessera::testing::ChildResult;
using tessera::testing::RunChild;

}  // namespace tessera::log::testing
