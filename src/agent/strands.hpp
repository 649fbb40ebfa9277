#pragma once
// Strands for the link's tasks: each task that races waits, or owns a socket, runs on a strand
// of its own made beside the others on the runtime's executor.
//
// A strand over the io_context's own executor type is small enough for an any_io_executor to hold
// in place; a strand over an any_io_executor is not, and every asynchronous operation started on
// it would allocate a copy. The link's strands are therefore made over the io_context directly
// whenever there is one underneath.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace quorvel::agent {

namespace asio = boost::asio;

/// The runtime's executor, preferring that work one task posts to another from its own turn runs
/// next on the same thread instead of waking another one: a round trip through the link then
/// stays on one thread unless something waits.
using LinkExecutor =
    decltype(asio::prefer(std::declval<asio::io_context::executor_type>(), asio::execution::relationship.continuation));
using LinkStrand = asio::strand<LinkExecutor>;

namespace detail {

template <std::size_t... Bits>
asio::io_context* io_context_target(const asio::any_io_executor& executor, std::index_sequence<Bits...>) {
  asio::io_context* found = nullptr;
  const auto look = [&](auto* target) {
    if (found == nullptr && target != nullptr) found = &target->context();
  };
  (look(executor.target<asio::io_context::basic_executor_type<std::allocator<void>, Bits>>()), ...);
  return found;
}

}  // namespace detail

/// The executor under a strand, or the executor itself: a strand made from it runs beside the
/// given one instead of inside it.
inline asio::any_io_executor unstranded(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<LinkStrand>()) return strand->get_inner_executor();
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return unstranded(strand->get_inner_executor());
  }
  return executor;
}

/// A new strand beside `executor`: over the io_context underneath when there is one, else over
/// whatever executes the given one.
inline asio::any_io_executor new_strand(const asio::any_io_executor& executor) {
  const asio::any_io_executor base = unstranded(executor);
  // The io_context executor's property bits (blocking, relationship, outstanding work) give
  // eight distinct types.
  if (asio::io_context* context = detail::io_context_target(base, std::make_index_sequence<8>{})) {
    return LinkStrand(asio::prefer(context->get_executor(), asio::execution::relationship.continuation));
  }
  return asio::make_strand(base);
}

/// Whether the calling thread is inside a turn of the strand that `executor` holds (false when it
/// holds none).
inline bool running_in(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<LinkStrand>()) return strand->running_in_this_thread();
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->running_in_this_thread();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->running_in_this_thread();
  }
  return false;
}

}  // namespace quorvel::agent
