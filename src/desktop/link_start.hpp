#pragma once
// Starting the relay link: reads the settings file and the stored device key, checks the relay
// address and the workspace folders, builds everything one link needs anew (the tool context, the
// approval broker with the local prompt, an empty undo store, the hello's tool list), and starts
// the status watcher and the link task. A restart therefore forgets the previous link's undo
// history and pending approvals.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

#include "common/error.hpp"
#include "common/expected.hpp"

namespace quorvel::desktop {

namespace asio = boost::asio;

struct Controller;

// The contexts of start_link's failures, outermost first; the cause follows each.
inline constexpr std::string_view kCannotOpenCredentialStore = "cannot open the credential store";
inline constexpr std::string_view kCannotReadDeviceKey = "cannot read the device key";
inline constexpr std::string_view kInvalidRelayUrl = "the relay URL in the settings is invalid";
inline constexpr std::string_view kUnusableWorkspaceFolder = "a workspace folder cannot be used";

/// The error of a credential-store operation that did not finish in time: `what` ("cannot read
/// the device key"), caused by "the credential store did not answer within {} seconds".
common::Error credential_store_silent(std::string_view what, std::chrono::steady_clock::duration limit);

/// Starts the link: true when it was started (the controller's `link` is set and the watcher
/// runs), false when this computer is not signed in (no device record, or no stored key: nothing
/// is started), or the error with its causes (nothing is started and `link` is unchanged). The
/// tasks are started on `runtime`. Runs inside the controller task, on its strand.
asio::awaitable<Expected<bool, common::Error>> start_link(Controller& controller, asio::any_io_executor runtime);

}  // namespace quorvel::desktop
