#pragma once
// Quorvel's result type. g++ builds use std::expected; clang 14 (the fuzzing compiler) cannot
// instantiate libstdc++'s std::expected, so those builds use tl::expected, which has the same
// interface for everything the code uses (value, error, has_value, and_then, transform).
// Code writes quorvel::Expected, quorvel::Unexpected and quorvel::unexpected(e), never the std:: names.
#include <type_traits>
#include <utility>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
namespace quorvel {
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
}  // namespace quorvel
#else
#include <tl/expected.hpp>
namespace quorvel {
template <class T, class E>
using Expected = tl::expected<T, E>;
template <class E>
using Unexpected = tl::unexpected<E>;
}  // namespace quorvel
#endif

namespace quorvel {
/// Wraps an error value for returning from a function whose result is Expected.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}
}  // namespace quorvel
