/*
 * Keeps secrets in a map keyed by service and user inside the store. Each entry opened from it is
 * a small handle holding a reference to the store and its key, and it works on the store's map
 * under the store's mutex. Every entry operation checks a failure set with fail_with() before
 * anything else, while open_entry() and secret() ignore it.
 */
#include "memory_secret_store.hpp"

namespace quorvel::test {

class MemorySecretEntry final : public platform::SecretEntry {
 public:
  // The store must outlive every entry opened from it.
  MemorySecretEntry(MemorySecretStore& store, MemorySecretStore::Key key) : store_(store), key_(std::move(key)) {}

  Expected<void, platform::SecretStoreError> store_secret(std::span<const std::uint8_t> secret) override {
    std::lock_guard lock(store_.mutex_);
    // The injected error wins even over no_entry, so a missing entry reports it too.
    if (store_.failure_) return unexpected(*store_.failure_);
    store_.secrets_.insert_or_assign(key_, platform::SecretBytes(secret.begin(), secret.end()));
    return {};
  }

  Expected<platform::SecretBytes, platform::SecretStoreError> read_secret() override {
    std::lock_guard lock(store_.mutex_);
    if (store_.failure_) return unexpected(*store_.failure_);
    auto it = store_.secrets_.find(key_);
    if (it == store_.secrets_.end()) return unexpected(platform::SecretStoreError::no_entry());
    return it->second;
  }

  Expected<void, platform::SecretStoreError> delete_secret() override {
    std::lock_guard lock(store_.mutex_);
    if (store_.failure_) return unexpected(*store_.failure_);
    if (store_.secrets_.erase(key_) == 0) return unexpected(platform::SecretStoreError::no_entry());
    return {};
  }

 private:
  MemorySecretStore& store_;
  MemorySecretStore::Key key_;
};

Expected<std::unique_ptr<platform::SecretEntry>, platform::SecretStoreError> MemorySecretStore::open_entry(
    std::string_view service, std::string_view user) {
  return std::make_unique<MemorySecretEntry>(*this, Key(service, user));
}

void MemorySecretStore::fail_with(std::optional<platform::SecretStoreError> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

// Reads the map directly, ignoring the injected failure, so a test can inspect what was stored
// while entries are made to fail.
std::optional<platform::SecretBytes> MemorySecretStore::secret(std::string_view service, std::string_view user) const {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find(Key(service, user));
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvel::test
