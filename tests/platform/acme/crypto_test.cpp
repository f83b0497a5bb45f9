/*
 * Checks the ACME crypto helpers by taking their output apart with OpenSSL and Boost.JSON, or by
 * comparing it with known values. Each test that needs a key generates its own P-256 key, so
 * nothing is shared and the order of the tests does not matter. Helpers that can fail return a
 * result that is tested like a bool and then dereferenced. Objects obtained straight from OpenSSL
 * are raw pointers that the tests free by hand.
 */
#include "platform/acme/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <boost/json.hpp>

namespace tessera::platform::acme {
namespace {

// The lengths cover each padding case. The bytes fb ff bf split into the 6-bit values 62, 63, 62,
// 63, the two places where this alphabet differs from plain base64, and so give "-_-_".
TEST(Base64URL, EncodesWithoutPaddingInTheURLAlphabet) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"empty", "", ""},
      {"one byte", "f", "Zg"},
      {"two bytes", "fo", "Zm8"},
      {"three bytes", "foo", "Zm9v"},
      {"url alphabet", "\xfb\xff\xbf", "-_-_"},
      {"jws header", R"({"alg":"ES256"})", "eyJhbGciOiJFUzI1NiJ9"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64URL(c.in), c.want) << c.name;
}

// Undoes Base64URL with OpenSSL's decoder, which wants the plain alphabet and a length divisible
// by four. It counts padding as decoded bytes, so one byte is dropped for each "=": "Zg" becomes
// "Zg==", decodes to 3 bytes and is cut to 1, "f".
std::string unbase64url(std::string s) {
  for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4 != 0) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n) - std::count(s.begin(), s.end(), '='));
  return out;
}

TEST(ES256, SignatureIsRawRAndSThatVerifies) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key);
  const std::string data = "eyJhbGciOiJFUzI1NiJ9.e30";
  auto sig = SignES256(key->get(), data);
  ASSERT_TRUE(sig) << sig.error();
  // r and s take 32 bytes each, with leading zeros kept. The fixed width is what lets the halves
  // be split at byte 32 below.
  ASSERT_EQ(sig->size(), 64u);

  // Rebuild the DER form from r||s and check it with the public key.
  ECDSA_SIG* es = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers, so freeing es frees them too.
  ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself, and the test releases it with
  // OPENSSL_free.
  int derLen = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key->get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, der, static_cast<std::size_t>(derLen),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
}

TEST(JWK, HoldsTheFullSizeCoordinatesAndItsThumbprintIsTheirDigest) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key);
  auto jwk = PublicJWK(key->get());
  ASSERT_TRUE(jwk) << jwk.error();
  auto v = boost::json::parse(*jwk).as_object();
  EXPECT_EQ(v.at("kty").as_string(), "EC");
  EXPECT_EQ(v.at("crv").as_string(), "P-256");
  // A coordinate may begin with zero bytes, and these must not be dropped: the size is 32 for
  // every key.
  EXPECT_EQ(unbase64url(std::string(v.at("x").as_string())).size(), 32u);
  EXPECT_EQ(unbase64url(std::string(v.at("y").as_string())).size(), 32u);
  // The thumbprint input must be the members in lexicographic order, without blanks.
  EXPECT_EQ(jwk->find(R"({"crv":"P-256","kty":"EC","x":")"), 0u);

  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The digest runs over the complete JWK text, so an extra member or a different order would
  // change the thumbprint.
  SHA256(reinterpret_cast<const unsigned char*>(jwk->data()), jwk->size(), digest);
  EXPECT_EQ(JWKThumbprint(key->get()).value(),
            Base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
}

TEST(Keys, RoundTripThroughPEMAndRefuseOtherKinds) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key);
  auto pem = PrivateKeyPEM(key->get());
  ASSERT_TRUE(pem);
  auto back = ParsePrivateKeyPEM(*pem);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(EVP_PKEY_eq(key->get(), back->get()), 1);

  // A sound key on another curve: it can be written as PEM, so the refusal has to come from the
  // check of the key's kind, not from a parse error.
  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  auto other = PrivateKeyPEM(p384);
  EVP_PKEY_free(p384);
  EXPECT_FALSE(ParsePrivateKeyPEM(*other));
  EXPECT_FALSE(ParsePrivateKeyPEM("not a key"));
}

TEST(CSR, NamesTheHostInSubjectAndSubjectAltNameAndIsSigned) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key);
  auto der = CreateCSR(key->get(), "app.example.com");
  ASSERT_TRUE(der) << der.error();
  // d2i_X509_REQ moves the pointer it is given past the data it read, so it gets a separate
  // variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, key->get()), 1);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "app.example.com");
  // The stack is a new one owned by the caller, so its elements and the stack itself are freed at
  // the end.
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  // Returns null when the request has no such extension, which the next check reports.
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(gn->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName))),
            "app.example.com");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
}

TEST(Certificates, PEMChainsKeepTheirOrderAndEmptyTextIsAnError) {
  EXPECT_FALSE(ParseCertificatesPEM(""));
  // The PEM frame is well formed but holds no certificate, so bad content must fail just as
  // missing content does.
  EXPECT_FALSE(ParseCertificatesPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
  std::string chain;
  std::vector<long> serials = {1, 2, 3};
  auto key = GenerateP256Key();
  // The certificates share one key and have no names. Only the serial number tells them apart, and
  // it shows whether the order was kept.
  for (long serial : serials) {
    X509* c = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), 0);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600);
    X509_set_pubkey(c, key->get());
    X509_sign(c, key->get(), EVP_sha256());
    chain += *CertificatePEM(c);
    X509_free(c);
  }
  auto certs = ParseCertificatesPEM(chain);
  ASSERT_TRUE(certs) << certs.error();
  ASSERT_EQ(certs->size(), serials.size());
  for (std::size_t i = 0; i < serials.size(); ++i) {
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber((*certs)[i].get())), serials[i]) << i;
  }
  auto lifetime = NotAfter(certs->front().get()) - NotBefore(certs->front().get());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count(), 3600);
}

}  // namespace
}  // namespace tessera::platform::acme
