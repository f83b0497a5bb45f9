/*
 * Turns certificates into pairs of name and end of validity and publishes the time left as a
 * gauge. Reading from a file ends in LeafExpiries, which also serves callers that already hold a
 * parsed certificate. The gauge asks its source again on each collection, so its values follow
 * whatever the source then returns.
 */
#include "obs/certs.hpp"

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace tessera::obs {

namespace {

// Four bytes become a dotted address; other lengths become 16-bit hex groups without "::"
// shortening, so the 16 bytes of ::1 give "0:0:0:0:0:0:0:1".
std::string ipText(const ASN1_OCTET_STRING* ip) {
  const unsigned char* p = ASN1_STRING_get0_data(ip);
  const int n = ASN1_STRING_length(ip);
  char buf[64];
  if (n == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return buf;
  }
  std::string out;
  for (int i = 0; i + 1 < n; i += 2) {
    if (i > 0) out += ':';
    std::snprintf(buf, sizeof buf, "%x", (p[i] << 8) | p[i + 1]);
    out += buf;
  }
  return out;
}

}  // namespace

Expiries CertificateFileExpiries(const std::string& pemPath) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(pemPath.c_str(), "r"), &std::fclose);
  if (!f) return {};
  // Only the first certificate in the file is read, so in a chain file the leaf has to come first.
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return {};
  return LeafExpiries(cert.get());
}

Expiries LeafExpiries(X509* leaf) {
  Expiries out;
  if (leaf == nullptr) return out;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &tm) != 1) return out;
  // The broken-down time is in UTC, hence timegm; mktime would shift it by the local offset.
  const auto notAfter = std::chrono::system_clock::from_time_t(timegm(&tm));
  // This is a decoded copy that the caller must free, or null when the extension is absent.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type == GEN_DNS) {
        const auto* s = n->d.dNSName;
        out.emplace_back(
            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s)),
            notAfter);
      } else if (n->type == GEN_IPADD) {
        out.emplace_back(ipText(n->d.iPAddress), notAfter);
      }
    }
    GENERAL_NAMES_free(names);
  }
  // Also reached when the alternative names hold neither DNS nor IP entries, such as only e-mail
  // addresses.
  if (out.empty()) {
    char cn[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn) > 0)
      out.emplace_back(cn, notAfter);
  }
  return out;
}

void RegisterCertificateExpiry(platform::metrics::Registry& registry, std::function<Expiries()> source) {
  registry.Func("tessera_certificate_expiry_seconds", "Seconds until the certificate of each name expires.",
                platform::metrics::Type::Gauge, {"name"}, [source = std::move(source)] {
                  std::vector<platform::metrics::Sample> samples;
                  // Taken once, so all samples of a collection are measured from the same instant.
                  const auto now = std::chrono::system_clock::now();
                  for (const auto& [name, notAfter] : source()) {
                    samples.push_back({{name}, std::chrono::duration<double>(notAfter - now).count()});
                  }
                  return samples;
                });
}

}  // namespace tessera::obs
