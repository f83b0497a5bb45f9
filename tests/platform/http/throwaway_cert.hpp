#pragma once

// A self-signed P-256 certificate for localhost, c.pem and k.pem in a
// directory of its own under the temporary directory, for suites that start
// real TLS servers.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tessera::platform::http {

// MakeThrowAwayCertificate creates the directory "<tmp>/<prefix>-<pid>" with
// the pair in it and returns its path; empty when openssl failed.
inline std::filesystem::path MakeThrowAwayCertificate(const std::string& prefix) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / (prefix + "-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=localhost -keyout " +
      (dir / "k.pem").string() + " -out " + (dir / "c.pem").string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return dir;
}

}  // namespace tessera::platform::http
