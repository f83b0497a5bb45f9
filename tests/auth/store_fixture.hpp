/*
 * Gives each test its own database file by pointing the global UsersDbPath into a new directory,
 * and captures the SQLite log through a process-wide sink. Both globals are put back in TearDown.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "auth/store.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace tessera::auth::testing {

// A user store in a fresh temporary directory; statement log entries are
// collected instead of printed.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; leftovers under the same name are
    // removed first.
    dir = std::filesystem::temp_directory_path() /
          ("users_store_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    savedPath = UsersDbPath;
    UsersDbPath = (dir / "users.db").string();
    platform::sqlite::SetLogSink([this](std::string_view e) {
      std::lock_guard lock(mu);
      entries.emplace_back(e);
    });
  }
  void TearDown() override {
    // The sink holds this, so it must go before the fixture is destroyed.
    platform::sqlite::SetLogSink(nullptr);
    UsersDbPath = savedPath;
    std::filesystem::remove_all(dir);
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu);
    return entries;
  }
  void clearLog() {
    std::lock_guard lock(mu);
    entries.clear();
  }

  std::filesystem::path dir;
  std::string savedPath;
  // Guards entries, since stores used on several threads can log at once.
  std::mutex mu;
  std::vector<std::string> entries;
};

}  // namespace tessera::auth::testing
