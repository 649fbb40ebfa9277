#pragma once
// The device's Ed25519 key pair: made once at pairing, kept as a PKCS#8 document in the
// credential store, used to sign the relay's challenge in every hello.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/expected.hpp"
#include "platform/secret_bytes.hpp"
#include "platform/secret_store.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace quorvel::agent {

enum class DeviceKeyError : std::uint8_t {
  Generate,    // "cannot generate a device key"
  InvalidKey,  // "the stored device key is invalid"
};

std::string_view device_key_error_text(DeviceKeyError error);

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

/// The length of the version-2 PKCS#8 document that generate() writes.
inline constexpr std::size_t kPkcs8V2Size = 83;

struct GeneratedDeviceKey;

/// An Ed25519 key pair; immutable, cheap to copy, usable from any thread.
class DeviceKey {
 public:
  /// A new key pair and its version-2 PKCS#8 document (83 bytes, the public key included).
  static Expected<GeneratedDeviceKey, DeviceKeyError> generate();

  /// Reads a version-1 or version-2 PKCS#8 document of an Ed25519 key. Anything else (bytes that
  /// are not strict DER, another algorithm, a key of the wrong size, an embedded public key that
  /// does not belong to the private key) is InvalidKey.
  static Expected<DeviceKey, DeviceKeyError> from_pkcs8(std::span<const std::uint8_t> document);

  const PublicKey& public_key() const noexcept { return public_key_; }

  /// The pure Ed25519 signature (RFC 8032, no pre-hash, no context) of the message; nothing only
  /// if the crypto library fails.
  std::optional<Signature> sign(std::span<const std::uint8_t> message) const;
  std::optional<Signature> sign(std::string_view message) const {
    return sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  }

 private:
  DeviceKey(std::shared_ptr<evp_pkey_st> key, const PublicKey& public_key)
      : key_(std::move(key)), public_key_(public_key) {}

  std::shared_ptr<evp_pkey_st> key_;
  PublicKey public_key_{};
};

struct GeneratedDeviceKey {
  DeviceKey key;
  platform::SecretBytes pkcs8;
};

/// The credential entry that holds the device key's PKCS#8 document.
inline constexpr std::string_view kDeviceKeyService = "Quorvel";
inline constexpr std::string_view kDeviceKeyUser = "device-key";

/// Opens the device key's entry in the store (by default the desktop session's Secret Service).
/// Its operations block: call them through run_blocking.
Expected<std::unique_ptr<platform::SecretEntry>, platform::SecretStoreError> device_key_entry(
    platform::SecretStore& store = platform::system_secret_store());

}  // namespace quorvel::agent
