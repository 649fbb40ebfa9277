#pragma once
// Strands for the link's tasks: each task that races waits, or owns a socket, runs on a strand
// of its own made beside the others on the runtime's executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace quorvel::agent {

namespace asio = boost::asio;

/// The executor under a strand, or the executor itself: a strand made from it runs beside the
/// given one instead of inside it.
inline asio::any_io_executor unstranded(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return unstranded(strand->get_inner_executor());
  }
  return executor;
}

/// A new strand beside `executor`.
inline asio::any_io_executor new_strand(const asio::any_io_executor& executor) {
  return asio::make_strand(unstranded(executor));
}

}  // namespace quorvel::agent
