/*
 * Returns the PEM bundle of root certificates built into the program, as a view.
 */
#include "platform/tls_roots.hpp"

namespace quorvel::platform {

namespace detail {
extern const char kTlsRootsPem[];
}

std::string_view builtin_tls_roots_pem() noexcept { return detail::kTlsRootsPem; }

}  // namespace quorvel::platform
