#include "agent/device_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace quorvel::agent {

namespace {

constexpr std::size_t kSeedSize = 32;

// DER of AlgorithmIdentifier { id-Ed25519 (1.3.101.112) } with the parameters absent (RFC 8410).
constexpr std::uint8_t kEd25519Algorithm[] = {0x06, 0x03, 0x2B, 0x65, 0x70};

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kAttributes = 0xA0;  // [0] IMPLICIT, constructed
constexpr std::uint8_t kPublicKey = 0x81;   // [1] IMPLICIT BIT STRING, primitive

using Bytes = std::span<const std::uint8_t>;

/// Reads DER elements one after another: definite, minimally encoded lengths only, and every
/// element inside the bytes it was given.
class DerReader {
 public:
  explicit DerReader(Bytes data) : data_(data) {}

  bool empty() const noexcept { return data_.empty(); }
  bool next_is(std::uint8_t tag) const noexcept { return !data_.empty() && data_[0] == tag; }

  /// The contents of the next element, which must carry `tag`.
  std::optional<Bytes> read(std::uint8_t tag) {
    if (data_.size() < 2 || data_[0] != tag) return std::nullopt;
    std::size_t length = data_[1];
    std::size_t header = 2;
    if (length & 0x80) {
      const std::size_t count = length & 0x7F;
      // 0x80 is the indefinite form, which DER forbids; four length bytes are far beyond any key.
      if (count == 0 || count > 4 || data_.size() < 2 + count) return std::nullopt;
      if (data_[2] == 0) return std::nullopt;  // a leading zero byte is not minimal
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data_[2 + i];
      if (length < 0x80) return std::nullopt;  // fits the short form
      header += count;
    }
    if (data_.size() - header < length) return std::nullopt;
    Bytes contents = data_.subspan(header, length);
    data_ = data_.subspan(header + length);
    return contents;
  }

 private:
  Bytes data_;
};

bool equal(Bytes a, Bytes b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

struct Pkcs8Parts {
  Bytes seed;
  std::optional<Bytes> public_key;
};

/// Splits a OneAsymmetricKey (RFC 5958) holding an Ed25519 key into its seed and its public key.
std::optional<Pkcs8Parts> parse_pkcs8(Bytes document) {
  DerReader top(document);
  auto body = top.read(kSequence);
  if (!body || !top.empty()) return std::nullopt;
  DerReader fields(*body);

  auto version = fields.read(kInteger);
  if (!version || version->size() != 1 || (*version)[0] > 1) return std::nullopt;
  const bool version_two = (*version)[0] == 1;

  auto algorithm = fields.read(kSequence);
  if (!algorithm || !equal(*algorithm, kEd25519Algorithm)) return std::nullopt;

  // privateKey is an OCTET STRING wrapping the CurvePrivateKey, itself an OCTET STRING of the seed.
  auto wrapped = fields.read(kOctetString);
  if (!wrapped) return std::nullopt;
  DerReader inner(*wrapped);
  auto seed = inner.read(kOctetString);
  if (!seed || seed->size() != kSeedSize || !inner.empty()) return std::nullopt;

  if (fields.next_is(kAttributes) && !fields.read(kAttributes)) return std::nullopt;

  Pkcs8Parts parts{*seed, std::nullopt};
  if (fields.next_is(kPublicKey)) {
    auto bits = fields.read(kPublicKey);
    // A BIT STRING of 256 bits: the unused-bits byte 0, then the key.
    if (!bits || bits->size() != 1 + sizeof(PublicKey) || (*bits)[0] != 0) return std::nullopt;
    parts.public_key = bits->subspan(1);
  }
  if (!fields.empty()) return std::nullopt;
  // Version 2 is the form with the public key, version 1 the form without it.
  if (version_two != parts.public_key.has_value()) return std::nullopt;
  return parts;
}

/// Writes the 83-byte version-2 document. `out` must hold kPkcs8V2Size bytes.
void write_pkcs8_v2(std::span<std::uint8_t, kPkcs8V2Size> out, Bytes seed, const PublicKey& public_key) {
  static constexpr std::uint8_t kHead[] = {
      0x30, 0x51,                                // SEQUENCE, 81 bytes
      0x02, 0x01, 0x01,                          // INTEGER 1: version 2
      0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70,  // AlgorithmIdentifier: Ed25519
      0x04, 0x22, 0x04, 0x20,                    // OCTET STRING { OCTET STRING, 32 bytes }
  };
  static constexpr std::uint8_t kPublicHead[] = {0x81, 0x21, 0x00};  // [1] BIT STRING, 33 bytes, 0 unused
  static_assert(sizeof kHead + kSeedSize + sizeof kPublicHead + sizeof(PublicKey) == kPkcs8V2Size);
  auto at = std::copy(std::begin(kHead), std::end(kHead), out.begin());
  at = std::copy(seed.begin(), seed.end(), at);
  at = std::copy(std::begin(kPublicHead), std::end(kPublicHead), at);
  std::copy(public_key.begin(), public_key.end(), at);
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

bool raw_public_key(EVP_PKEY* key, PublicKey& out) {
  std::size_t length = out.size();
  return EVP_PKEY_get_raw_public_key(key, out.data(), &length) == 1 && length == out.size();
}

}  // namespace

std::string_view device_key_error_text(DeviceKeyError error) {
  switch (error) {
    case DeviceKeyError::Generate: return "cannot generate a device key";
    case DeviceKeyError::InvalidKey: return "the stored device key is invalid";
  }
  return "the stored device key is invalid";
}

Expected<GeneratedDeviceKey, DeviceKeyError> DeviceKey::generate() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return unexpected(DeviceKeyError::Generate);

  std::array<std::uint8_t, kSeedSize> seed{};
  std::array<std::uint8_t, kPkcs8V2Size> work{};
  PublicKey public_key{};
  std::size_t seed_length = seed.size();
  const bool exported = EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &seed_length) == 1 &&
                        seed_length == seed.size() && raw_public_key(key.get(), public_key);
  if (exported) write_pkcs8_v2(work, seed, public_key);
  platform::SecretBytes document(work.begin(), work.end());
  OPENSSL_cleanse(seed.data(), seed.size());
  OPENSSL_cleanse(work.data(), work.size());
  if (!exported) return unexpected(DeviceKeyError::Generate);

  // Read the document back the way a stored one is read, so a new key and a loaded key are the same.
  auto parsed = from_pkcs8(document);
  if (!parsed) return unexpected(parsed.error());
  return GeneratedDeviceKey{std::move(*parsed), std::move(document)};
}

Expected<DeviceKey, DeviceKeyError> DeviceKey::from_pkcs8(std::span<const std::uint8_t> document) {
  auto parts = parse_pkcs8(document);
  if (!parts) return unexpected(DeviceKeyError::InvalidKey);
  std::shared_ptr<EVP_PKEY> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, parts->seed.data(), parts->seed.size()), PkeyFree{});
  PublicKey public_key{};
  if (!key || !raw_public_key(key.get(), public_key)) return unexpected(DeviceKeyError::InvalidKey);
  // A document whose public key belongs to another private key would make the relay see one key
  // at pairing and verify with another afterwards.
  if (parts->public_key && !equal(*parts->public_key, public_key)) return unexpected(DeviceKeyError::InvalidKey);
  return DeviceKey(std::move(key), public_key);
}

std::optional<Signature> DeviceKey::sign(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) return std::nullopt;
  Signature signature{};
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    return std::nullopt;
  }
  return signature;
}

Expected<std::unique_ptr<platform::SecretEntry>, platform::SecretStoreError> device_key_entry(
    platform::SecretStore& store) {
  return store.open_entry(kDeviceKeyService, kDeviceKeyUser);
}

}  // namespace quorvel::agent
