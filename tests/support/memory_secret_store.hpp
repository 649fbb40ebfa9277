#pragma once
// A credential store in memory, for tests of code that keeps secrets: it behaves like the
// Secret Service (missing entries, replacement, deletion) and can be told to fail.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/secret_store.hpp"

namespace quorvel::test {

class MemorySecretStore final : public platform::SecretStore {
 public:
  Expected<std::unique_ptr<platform::SecretEntry>, platform::SecretStoreError> open_entry(
      std::string_view service, std::string_view user) override;

  /// From now on every operation of every entry fails with this error (none: work again).
  void fail_with(std::optional<platform::SecretStoreError> error);

  /// The stored secret of an entry, if any.
  std::optional<platform::SecretBytes> secret(std::string_view service, std::string_view user) const;

 private:
  friend class MemorySecretEntry;
  using Key = std::pair<std::string, std::string>;

  mutable std::mutex mutex_;
  std::map<Key, platform::SecretBytes> secrets_;
  std::optional<platform::SecretStoreError> failure_;
};

}  // namespace quorvel::test
