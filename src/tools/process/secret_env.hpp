#pragma once
// Which environment variables count as secrets: they are removed from the environment of every
// shell command and terminal session, so a command the assistant runs cannot print them.
#include <string_view>

namespace quorvel::tools::process {

/// True when the name, with ASCII letters in upper case, contains one of TOKEN, SECRET,
/// PASSWORD, PASSWD, API_KEY, APIKEY, PRIVATE_KEY, CREDENTIAL or ACCESS_KEY (so
/// TOKENIZERS_PARALLELISM is secret too: a substring is enough).
bool is_secret_env_name(std::string_view name);

}  // namespace quorvel::tools::process
