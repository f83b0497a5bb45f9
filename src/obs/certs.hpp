#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/metrics/metrics.hpp"

namespace tessera::obs {

using Expiries = std::vector<std::pair<std::string, std::chrono::system_clock::time_point>>;

// The names of a certificate (its DNS and IP alternative names, else its
// common name) with its end of validity.
Expiries LeafExpiries(X509* leaf);

// The names of the leaf certificate in a PEM file (its DNS and IP
// alternative names, else its common name) with its end of validity; empty
// when the file cannot be read.
Expiries CertificateFileExpiries(const std::string& pemPath);

// tessera_certificate_expiry_seconds{name}: seconds until each certificate
// that source lists expires (negative once it has).
void RegisterCertificateExpiry(platform::metrics::Registry& registry, std::function<Expiries()> source);

}  // namespace tessera::obs
