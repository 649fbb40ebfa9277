/*
 * Makes a throw-away EC P-256 certificate authority with OpenSSL. The constructor creates a key
 * and a self-signed root marked as a CA. issue() creates a fresh key for each server certificate,
 * lists its names as subject alternative names and signs it with the root key. Keys and
 * certificates live in unique_ptrs sharing one deleter, and check turns any failed OpenSSL call
 * into a runtime_error.
 */
#include "support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace quorvel::test {

namespace {

// One deleter for every OpenSSL object held here; overload resolution picks the matching free
// function.
struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both given so that values such as "hash" and "keyid:always" can read
  // their keys; for the root both are the same certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

Cert make_certificate(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // OpenSSL counts versions from zero, so 2 makes an X.509 v3 certificate, which is what allows
  // extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16 random bytes a positive ASN.1 integer.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // Valid from one hour before now until seven days after (7 × 24 × 3600 s).
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // With no issuer the certificate names itself as issuer, and it becomes self-signed once sign()
  // uses its own key.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "X509_sign"); }

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestCertificateAuthority::Keys {
  Key key;
  Cert root;
};

TestCertificateAuthority::TestCertificateAuthority() : keys_(new Keys) {
  keys_->key = make_key();
  keys_->root = make_certificate(keys_->key.get(), "Quorvel Test Root", nullptr);
  add_extension(keys_->root.get(), keys_->root.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(keys_->root.get(), keys_->root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(keys_->root.get(), keys_->root.get(), NID_subject_key_identifier, "hash");
  sign(keys_->root.get(), keys_->key.get());
  root_pem_ = to_pem(keys_->root.get());
}

TestCertificateAuthority::~TestCertificateAuthority() { delete keys_; }

ServerIdentity TestCertificateAuthority::issue(const std::vector<std::string>& dns_names,
                                               const std::vector<std::string>& ip_addresses) const {
  Key key = make_key();
  std::string common_name = dns_names.empty() ? "quorvel-test" : dns_names.front();
  Cert cert = make_certificate(key.get(), common_name, keys_->root.get());
  std::string names;
  for (const auto& name : dns_names) names += (names.empty() ? "" : ",") + ("DNS:" + name);
  for (const auto& ip : ip_addresses) names += (names.empty() ? "" : ",") + ("IP:" + ip);
  add_extension(cert.get(), keys_->root.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), keys_->root.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), keys_->root.get(), NID_ext_key_usage, "serverAuth");
  if (!names.empty()) add_extension(cert.get(), keys_->root.get(), NID_subject_alt_name, names);
  // The authority key identifier is taken from the subject key identifier that the constructor
  // added to the root.
  add_extension(cert.get(), keys_->root.get(), NID_authority_key_identifier, "keyid:always");
  sign(cert.get(), keys_->key.get());
  return ServerIdentity{to_pem(cert.get()), to_pem(key.get())};
}

}  // namespace quorvel::test
