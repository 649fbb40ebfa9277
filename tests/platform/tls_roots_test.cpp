/*
 * Checks that the built-in PEM bundle parses with OpenSSL, reading certificates from a memory BIO
 * until PEM_read_bio_X509 returns null, and that it holds more than 50.
 */
#include "platform/tls_roots.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace quorvel::platform {
namespace {

TEST(TlsRoots, EmbedsAParseableBundleOfPublicRoots) {
  std::string_view pem = builtin_tls_roots_pem();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int certificates = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++certificates;
    X509_free(cert);
  }
  BIO_free(bio);
  EXPECT_GT(certificates, 50);
}

}  // namespace
}  // namespace quorvel::platform
