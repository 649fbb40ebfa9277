/*
 * Checks DeviceKey, an Ed25519 device key kept as a PKCS#8 document, against byte layouts built by
 * hand and against OpenSSL. Small helpers assemble version-1 and version-2 documents from fixed
 * pieces, so each test controls every byte. OpenSSL writes a reference version-1 document and
 * verifies signatures on its own. The tests cover generation and read-back, reading each accepted
 * layout of one seed to the same key and signature, refusal of malformed or foreign documents with
 * one shared error text, and the credential-store entry the key is saved under.
 */
#include "agent/device_key.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "support/memory_secret_store.hpp"

namespace quorvel::agent {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two hex digits at a time. An odd final digit is dropped, and std::stoi throws on a pair
// that is not hex.
Bytes from_hex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Appends the parts in order, so each document below reads like its layout.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// RFC 8032, section 7.1, test 1.
const Bytes kSeed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const Bytes kPublic = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
// Ed25519 signing is deterministic, so this fixed 64-byte signature of the empty message must come
// back from any document that holds kSeed.
const Bytes kEmptyMessageSignature = from_hex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
    "be24655141438e7a100b");

// Pieces shared by every layout built here: the 7-byte algorithm identifier and the 4-byte header
// that comes before the 32-byte seed.
const Bytes kAlgorithm = from_hex("300506032b6570");
const Bytes kSeedHead = from_hex("04220420");

// A version-1 document is 5 + 7 + 4 + 32 = 48 bytes. The version-2 one adds a 3-byte header and
// the 32-byte public key, 83 bytes in all, which is the size the generation test expects.
Bytes v1_document(const Bytes& seed) { return concat({from_hex("302e020100"), kAlgorithm, kSeedHead, seed}); }
Bytes v2_document(const Bytes& seed, const Bytes& public_key) {
  return concat({from_hex("3051020101"), kAlgorithm, kSeedHead, seed, from_hex("812100"), public_key});
}

/// The version-1 document OpenSSL itself writes for a seed.
Bytes openssl_v1_document(const Bytes& seed) {
  // Builds the key from the raw 32-byte seed and lets OpenSSL serialize it, so the hand-built
  // v1_document can be compared with a real writer's output.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  // If i2d fails it returns a negative length; clamping it to zero gives an empty result instead
  // of an invalid range.
  Bytes bytes(der, der + std::max(length, 0));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(key);
  return bytes;
}

// Verifies with OpenSSL rather than DeviceKey, so each signature is checked by a second
// implementation. Ed25519 takes no digest, hence the null digest and the one-shot
// EVP_DigestVerify. A failed allocation or any failed step yields false.
bool openssl_verifies(const PublicKey& public_key, std::string_view message, const Signature& signature) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

Bytes to_bytes(const PublicKey& key) { return Bytes(key.begin(), key.end()); }

TEST(DeviceKey, GeneratesAVersionTwoDocumentThatReadsBack) {
  auto generated = DeviceKey::generate();
  ASSERT_TRUE(generated.has_value());
  const auto& document = generated->pkcs8;
  // 83 bytes is the version-2 size, which carries the public key as well as the seed.
  ASSERT_EQ(document.size(), 83u);
  EXPECT_EQ(Bytes(document.begin(), document.begin() + 5), from_hex("3051020101"));
  // The public key closes the document.
  EXPECT_EQ(Bytes(document.end() - 32, document.end()), to_bytes(generated->key.public_key()));

  // Reading the generated document back must recover the same key pair.
  auto reread = DeviceKey::from_pkcs8(document);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->public_key(), generated->key.public_key());

  // Two keys are never the same.
  auto other = DeviceKey::generate();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->key.public_key(), generated->key.public_key());
}

TEST(DeviceKey, ReadsBothVersionsOfTheSameSeed) {
  const Bytes v2 = v2_document(kSeed, kPublic);
  const Bytes openssl_v1 = openssl_v1_document(kSeed);
  // OpenSSL's own encoding must equal the hand-built layout, which confirms the version-1 pieces
  // above.
  EXPECT_EQ(openssl_v1, v1_document(kSeed));
  // The version-1 layout with an attributes field appended and the outer header grown to match;
  // the reader must accept it.
  const Bytes v1_with_attributes = concat({from_hex("3030020100"), kAlgorithm, kSeedHead, kSeed, from_hex("a000")});

  for (const Bytes& document : {v2, openssl_v1, v1_with_attributes}) {
    auto key = DeviceKey::from_pkcs8(document);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(to_bytes(key->public_key()), kPublic);
    // Signing the empty message from every layout must reproduce the fixed signature. This shows
    // each layout yields the same private key, not only the same public one.
    auto signature = key->sign(std::string_view());
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(Bytes(signature->begin(), signature->end()), kEmptyMessageSignature);
  }
}

TEST(DeviceKey, SignaturesVerifyWithOpenSsl) {
  auto generated = DeviceKey::generate();
  ASSERT_TRUE(generated.has_value());
  const std::string challenge = "quorvel-link-v1\nd-7\nabc";
  auto signature = generated->key.sign(challenge);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(signature->size(), 64u);
  EXPECT_TRUE(openssl_verifies(generated->key.public_key(), challenge, *signature));
  EXPECT_FALSE(openssl_verifies(generated->key.public_key(), challenge + "\n", *signature));
}

TEST(DeviceKey, RefusesDocumentsThatAreNotAnEd25519Key) {
  Bytes other_public = kPublic;
  // Flipping the lowest bit of the last byte gives a public key that no longer matches kSeed, for
  // the mismatch case.
  other_public[31] ^= 1;
  Bytes p256;
  {
    // A real P-256 key from OpenSSL, so one refused document is well-formed PKCS#8 for another
    // algorithm.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    unsigned char* der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    p256.assign(der, der + std::max(length, 0));
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(info);
    EVP_PKEY_free(key);
  }
  // 31 bytes, one short of an Ed25519 seed.
  const Bytes short_seed(kSeed.begin(), kSeed.end() - 1);
  const Bytes v1 = v1_document(kSeed);
  const struct {
    const char* name;
    Bytes document;
  } cases[] = {
      {"empty", {}},
      {"not DER", Bytes{'h', 'e', 'l', 'l', 'o'}},
      {"another algorithm (P-256)", p256},
      {"X25519", concat({from_hex("302e020100300506032b656e"), kSeedHead, kSeed})},
      {"mismatched public key", v2_document(kSeed, other_public)},
      {"seed of 31 bytes", concat({from_hex("302d020100"), kAlgorithm, from_hex("0421041f"), short_seed})},
      {"trailing byte", concat({v1_document(kSeed), Bytes{0x00}})},
      {"cut short", Bytes(v1.begin(), v1.end() - 1)},
      {"length in long form where short is due", concat({from_hex("30812e020100"), kAlgorithm, kSeedHead, kSeed})},
      {"indefinite length", concat({from_hex("3080020100"), kAlgorithm, kSeedHead, kSeed, from_hex("0000")})},
      {"algorithm with parameters", concat({from_hex("3030020100300706032b65700500"), kSeedHead, kSeed})},
      {"version 3", concat({from_hex("302e020102"), kAlgorithm, kSeedHead, kSeed})},
      {"version 1 with a public key",
       concat({from_hex("3051020100"), kAlgorithm, kSeedHead, kSeed, from_hex("812100"), kPublic})},
      {"version 2 without a public key", concat({from_hex("302e020101"), kAlgorithm, kSeedHead, kSeed})},
      {"public key with unused bits",
       concat({from_hex("3051020101"), kAlgorithm, kSeedHead, kSeed, from_hex("812101"), kPublic})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = DeviceKey::from_pkcs8(c.document);
    ASSERT_FALSE(key.has_value());
    // Every kind of bad input maps to the same error, so the text does not say which check failed.
    EXPECT_EQ(device_key_error_text(key.error()), "the stored device key is invalid");
  }
  // The generation error has a text of its own.
  EXPECT_EQ(device_key_error_text(DeviceKeyError::Generate), "cannot generate a device key");
}

TEST(DeviceKeyEntry, IsTheQuorvelDeviceKeyEntry) {
  test::MemorySecretStore store;
  auto entry = device_key_entry(store);
  ASSERT_TRUE(entry.has_value());
  // The entry stores raw bytes as given; the seed here is only a value to recognise, not a key
  // document.
  ASSERT_TRUE((*entry)->store_secret(kSeed).has_value());
  // The entry lives in the store under service "Quorvel" and user "device-key".
  auto stored = store.secret("Quorvel", "device-key");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(Bytes(stored->begin(), stored->end()), kSeed);
}

}  // namespace
}  // namespace quorvel::agent
