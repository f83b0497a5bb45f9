#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::platform::acme {

using PKey = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

// A fresh ECDSA P-256 key.
std::expected<PKey, std::string> GenerateP256Key();
// PKCS#8 PEM of a private key, and back. Only P-256 keys are accepted on the way in.
std::expected<std::string, std::string> PrivateKeyPEM(EVP_PKEY* key);
std::expected<PKey, std::string> ParsePrivateKeyPEM(std::string_view pem);

// Base64 with the URL alphabet and no padding, as JWS wants it.
std::string Base64URL(std::string_view bytes);

// The public JWK of a P-256 key with its members in lexicographic order, so
// that the same text serves the JWS header and the thumbprint input.
std::expected<std::string, std::string> PublicJWK(EVP_PKEY* key);
// Base64URL(SHA-256(JWK)).
std::expected<std::string, std::string> JWKThumbprint(EVP_PKEY* key);
// ES256 signature of data: the 64-byte r||s form, not DER.
std::expected<std::string, std::string> SignES256(EVP_PKEY* key, std::string_view data);

// DER certificate request for one DNS name (subject CN and subjectAltName).
std::expected<std::string, std::string> CreateCSR(EVP_PKEY* key, const std::string& name);

// Every certificate in a PEM text, in order; an error when there is none.
std::expected<std::vector<Cert>, std::string> ParseCertificatesPEM(std::string_view pem);
std::expected<std::string, std::string> CertificatePEM(X509* cert);

std::chrono::system_clock::time_point NotBefore(X509* cert);
std::chrono::system_clock::time_point NotAfter(X509* cert);

// The last OpenSSL error as text, prefixed with what failed.
std::string OpenSSLError(std::string_view what);

}  // namespace tessera::platform::acme
