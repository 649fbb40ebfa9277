/*
 * Decides by name alone whether an environment variable counts as a secret, by case-insensitive
 * substring search over a fixed word list.
 */
#include "tools/process/secret_env.hpp"

#include <array>
#include <string>

namespace quorvel::tools::process {

bool is_secret_env_name(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kSecretWords = {
      "TOKEN", "SECRET", "PASSWORD", "PASSWD", "API_KEY", "APIKEY", "PRIVATE_KEY", "CREDENTIAL", "ACCESS_KEY"};
  std::string upper(name);
  // Only ASCII letters are raised; other bytes stay as they are.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view word : kSecretWords) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quorvel::tools::process
