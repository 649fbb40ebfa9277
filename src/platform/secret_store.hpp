#pragma once
// The credential store: named entries holding one binary secret each. On the desktop this is the
// Secret Service (gnome-keyring, KWallet, ...) reached through libsecret; tests put an in-memory
// store behind the same interface. Every operation is a blocking call: run it off the runtime's
// worker threads.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "platform/secret_bytes.hpp"

namespace quorvel::platform {

class SecretStoreError {
 public:
  enum class Kind : std::uint8_t {
    NoEntry,          // the entry holds no secret
    NoStorageAccess,  // no credential store could be reached
    PlatformFailure,  // the store answered with a failure
  };

  static SecretStoreError no_entry() { return SecretStoreError(Kind::NoEntry, {}); }
  static SecretStoreError no_storage_access(std::string detail) {
    return SecretStoreError(Kind::NoStorageAccess, std::move(detail));
  }
  static SecretStoreError platform_failure(std::string detail) {
    return SecretStoreError(Kind::PlatformFailure, std::move(detail));
  }

  Kind kind() const noexcept { return kind_; }
  bool is_no_entry() const noexcept { return kind_ == Kind::NoEntry; }
  /// The system's own message of a failure.
  const std::string& detail() const noexcept { return detail_; }
  /// "No matching entry found in secure storage", "Couldn't access platform secure storage: {}"
  /// or "Platform secure storage failure: {}".
  std::string text() const;

 private:
  SecretStoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

/// One entry of the store, named by a service and a user name.
class SecretEntry {
 public:
  virtual ~SecretEntry() = default;
  /// Creates the entry with the secret, or replaces the secret of an existing one.
  virtual Expected<void, SecretStoreError> store_secret(std::span<const std::uint8_t> secret) = 0;
  /// The secret; NoEntry when the entry does not exist.
  virtual Expected<SecretBytes, SecretStoreError> read_secret() = 0;
  /// Removes the entry; NoEntry when it did not exist.
  virtual Expected<void, SecretStoreError> delete_secret() = 0;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  /// The entry for a service and user name. Opening touches nothing yet.
  virtual Expected<std::unique_ptr<SecretEntry>, SecretStoreError> open_entry(std::string_view service,
                                                                              std::string_view user) = 0;
};

/// The desktop session's Secret Service. An entry is an item of the default collection with the
/// attributes service and username, labelled "{user}.{service}".
SecretStore& system_secret_store();

}  // namespace quorvel::platform
