#include "platform/secret_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <string.h>

#include <cstring>

namespace quorvel::platform {

std::string SecretStoreError::text() const {
  switch (kind_) {
    case Kind::NoEntry: return "No matching entry found in secure storage";
    case Kind::NoStorageAccess: return fmt::format("Couldn't access platform secure storage: {}", detail_);
    case Kind::PlatformFailure: return fmt::format("Platform secure storage failure: {}", detail_);
  }
  return detail_;
}

namespace {

// A generic item with two attributes. The schema name is not matched, so items of the same
// service and user written by other tools are found as well.
const SecretSchema& item_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

/// Failures of the bus itself, or of starting the Secret Service on it, mean there is no store to
/// talk to; anything the service answers is a failure of the store.
bool is_access_failure(const GError* error) {
  if (error->domain == G_IO_ERROR) return true;  // no session bus, or the connection broke
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY: return true;
    default: return false;
  }
}

/// Takes and frees the error.
SecretStoreError store_error(GError* error) {
  g_dbus_error_strip_remote_error(error);
  std::string message = error->message != nullptr ? error->message : "unknown error";
  const bool access = is_access_failure(error);
  g_error_free(error);
  return access ? SecretStoreError::no_storage_access(std::move(message))
                : SecretStoreError::platform_failure(std::move(message));
}

/// A heap copy of a secret for libsecret to hold, preceded by its size so that releasing it can
/// overwrite it with zeros.
gchar* wiped_copy(std::span<const std::uint8_t> secret) {
  auto* block = static_cast<unsigned char*>(g_malloc(sizeof(std::size_t) + secret.size() + 1));
  const std::size_t size = secret.size();
  std::memcpy(block, &size, sizeof size);
  std::memcpy(block + sizeof size, secret.data(), size);
  block[sizeof size + size] = 0;
  return reinterpret_cast<gchar*>(block + sizeof size);
}

void release_wiped_copy(gpointer data) {
  auto* block = static_cast<unsigned char*>(data) - sizeof(std::size_t);
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  explicit_bzero(block, sizeof size + size + 1);
  g_free(block);
}

class LibsecretEntry final : public SecretEntry {
 public:
  LibsecretEntry(std::string service, std::string user)
      : service_(std::move(service)), user_(std::move(user)), label_(fmt::format("{}.{}", user_, service_)) {}

  Expected<void, SecretStoreError> store_secret(std::span<const std::uint8_t> secret) override {
    // The copy handed to libsecret is overwritten with zeros when libsecret lets go of it.
    SecretValue* value = secret_value_new_full(wiped_copy(secret), static_cast<gssize>(secret.size()),
                                               "application/octet-stream", &release_wiped_copy);
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_binary_sync(&item_schema(), SECRET_COLLECTION_DEFAULT, label_.c_str(), value, nullptr,
                                          &error, "service", service_.c_str(), "username", user_.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr) return unexpected(store_error(error));
    if (!stored) return unexpected(SecretStoreError::platform_failure("the secret was not stored"));
    return {};
  }

  Expected<SecretBytes, SecretStoreError> read_secret() override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(&item_schema(), nullptr, &error, "service",
                                                            service_.c_str(), "username", user_.c_str(), nullptr);
    if (error != nullptr) return unexpected(store_error(error));
    if (value == nullptr) return unexpected(SecretStoreError::no_entry());
    gsize length = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret_value_get(value, &length));
    SecretBytes secret(bytes, bytes + length);
    secret_value_unref(value);
    return secret;
  }

  Expected<void, SecretStoreError> delete_secret() override {
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(&item_schema(), nullptr, &error, "service", service_.c_str(),
                                                        "username", user_.c_str(), nullptr);
    if (error != nullptr) return unexpected(store_error(error));
    if (!removed) return unexpected(SecretStoreError::no_entry());
    return {};
  }

 private:
  std::string service_;
  std::string user_;
  std::string label_;
};

class LibsecretStore final : public SecretStore {
 public:
  Expected<std::unique_ptr<SecretEntry>, SecretStoreError> open_entry(std::string_view service,
                                                                      std::string_view user) override {
    return std::make_unique<LibsecretEntry>(std::string(service), std::string(user));
  }
};

}  // namespace

SecretStore& system_secret_store() {
  static LibsecretStore store;
  return store;
}

}  // namespace quorvel::platform
