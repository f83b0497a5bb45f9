/*
 * Sets up the token manager shared by the process, with a key loaded from a JSON file or newly
 * generated.
 */
#include "common/json_file.hpp"
#include "common/random.hpp"
#include "log/logger.hpp"
#include "tokens/tokens.hpp"

namespace tessera::tokens {
namespace {

// The key file's record.
struct keyConfig {
  platform::json::Bytes Key;
  static constexpr auto JsonFields() {
    return platform::json::Fields(platform::json::Field("Key", &keyConfig::Key));
  }
};

}  // namespace

// Token expiry is checked against this replaceable clock.
std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

manager Manager;

manager newManager(const std::string& keyfile, bool debug) {
  keyConfig config;
  // Whenever loading fails a new key is made, and tokens sealed with an earlier key no longer
  // open.
  if (!common::Load(keyfile, config)) {
    auto key = common::GenerateRandomBytes(32);
    if (!key) log::Logger.Fatal(key.error());
    config.Key.data = std::move(*key);
    // Not fatal: the key serves this run, but the next start cannot load it.
    if (!common::Save(keyfile, config)) log::Logger.Println("Token signing key could not be saved");
  }
  log::Logger.Println("Token signing key set");
  return manager{std::move(config.Key.data), debug};
}

void Init(const std::string& keyfile, bool debug) { Manager = newManager(keyfile, debug); }

}  // namespace tessera::tokens
