#pragma once
// The public root certificate authorities the relay link trusts, built into the program.
#include <string_view>

namespace quorvel::platform {

/// The built-in roots as one PEM bundle.
std::string_view builtin_tls_roots_pem() noexcept;

}  // namespace quorvel::platform
