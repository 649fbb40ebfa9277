#pragma once
// The controller: owns the relay link and the sign-in for the whole life of the program. It runs
// on the thread "quorvel-runtime", starts the link once, then serves the commands the tray and its
// own tasks put into its queue, one at a time in arrival order, until Quit. It never touches the
// tray: everything the tray shows reaches it as a UiEvent through the UiProxy.
//
// The program starts it with start_runtime_thread(setup, first_run) after the tray's event loop,
// its proxy, the command queue and the tool registry exist.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/approvals.hpp"
#include "agent/link_config.hpp"
#include "agent/link_status.hpp"
#include "agent/pairing.hpp"
#include "common/error.hpp"
#include "common/expected.hpp"
#include "common/latest_value.hpp"
#include "common/runtime.hpp"
#include "desktop/controller_command.hpp"
#include "desktop/sign_in.hpp"
#include "desktop/ui_event.hpp"
#include "platform/secret_store.hpp"
#include "tools/tool.hpp"

namespace quorvel::desktop {

namespace asio = boost::asio;

/// The log target of the controller, the link start, the status watcher and the sign-in.
inline constexpr std::string_view kControllerLogTarget = "Quorvel::controller";

/// The notice after the relay refused this computer.
inline constexpr std::string_view kDeviceRemovedNotice =
    "This computer was removed from your Quorvel account. Sign in again from the tray menu to reconnect it.";

/// The controller's durations. The program keeps the defaults; tests shorten them.
struct ControllerTimings {
  /// How long stop_link waits for the link task after asking it to stop.
  std::chrono::steady_clock::duration stop_limit = std::chrono::seconds(5);
  /// How long the link start waits for the credential store to give the device key, and the
  /// sign-out to delete it. A locked keyring may wait for its own unlock prompt for ever; the
  /// controller must stay able to serve Quit.
  std::chrono::steady_clock::duration credential_store_limit = std::chrono::seconds(10);
};

/// The link task as the controller starts it (agent::run_link in the program).
using LinkRunner =
    std::function<asio::awaitable<void>(agent::LinkConfig, agent::LinkStatusSender, agent::ShutdownReceiver)>;
/// The device sign-in as the controller starts it (agent::pair_device in the program).
using SignInRunner = std::function<asio::awaitable<Expected<void, common::Error>>(std::shared_ptr<agent::SignInView>)>;

/// What the controller is built from. The program fills `proxy`, `commands` and `registry` and
/// leaves the rest empty; tests put fakes there.
struct ControllerSetup {
  /// Posts to the tray's event loop.
  UiProxyPtr proxy;
  /// The queue the tray sends commands into; the controller is its only reader and closes it when
  /// it ends, so that later commands go nowhere.
  CommandQueuePtr commands;
  std::shared_ptr<const tools::ToolRegistry> registry;

  /// The credential store of the device key; null: the desktop session's Secret Service.
  platform::SecretStore* store = nullptr;
  /// Empty: agent::run_link.
  LinkRunner run_link;
  /// Empty: agent::pair_device with the Secret Service and the browser.
  SignInRunner pair;
  /// Shows a notice without blocking; empty: show_notice.
  std::function<void(std::string)> notify;
  /// The local approval prompt of each new link; empty: NativePrompt.
  std::function<std::shared_ptr<agent::ApprovalPrompt>()> make_prompt;
  /// Builds the runtime; empty: a Runtime of Runtime::kWorkers workers. Throws when it cannot.
  std::function<std::unique_ptr<common::Runtime>()> make_runtime;
  ControllerTimings timings;
};

/// Whether a task has ended: its wrapper holds the sender, so the channel closes when the task's
/// frame goes, however it ends.
using TaskEnd = common::LatestValue<bool>;

/// The running link.
struct LinkHandle {
  /// Setting it to true asks the link to stop; dropping it stops it too.
  agent::ShutdownSender shutdown;
  /// Closes when the link task has ended.
  TaskEnd::Receiver task;
};

/// The most recent sign-in task.
struct SignInHandle {
  /// Cancels the task (emitted on the controller's strand, where the task runs).
  std::shared_ptr<asio::cancellation_signal> cancel;
  /// Set before cancelling: a cancelled task posts nothing further, even between two waits.
  std::shared_ptr<std::atomic<bool>> cancelled;
  /// Closes when the task has ended.
  TaskEnd::Receiver task;

  bool finished() const { return task.is_closed(); }
};

/// The controller's state, touched only by the controller task (start_link and start_sign_in
/// run inside it), so it needs no lock.
struct Controller {
  explicit Controller(ControllerSetup setup);

  UiProxyPtr proxy;
  CommandQueuePtr commands;
  std::shared_ptr<const tools::ToolRegistry> registry;
  std::optional<LinkHandle> link;
  std::optional<SignInHandle> sign_in;

  // How the controller reaches the world (filled with the real things when the setup left them empty).
  platform::SecretStore* store;
  LinkRunner run_link;
  SignInRunner pair;
  NotifyPtr notify;
  std::function<std::shared_ptr<agent::ApprovalPrompt>()> make_prompt;
  ControllerTimings timings;
};

/// Posts the event; an event loop that has gone drops it and the controller carries on.
void post(Controller& controller, UiEvent event);

/// The controller's life: the first start, then every command until Quit, which it serves last.
/// Runs on a strand; `runtime` is the runtime's executor, on which the link and the status
/// watcher are started.
asio::awaitable<void> run_controller(Controller& controller, asio::any_io_executor runtime, bool first_run);

/// Takes the link out of the controller and stops it: sets its shutdown flag and waits for the
/// task at most `timings.stop_limit`. A task that has not ended by then is left running, never
/// aborted; it sees its shutdown channel closed.
asio::awaitable<void> stop_link(Controller& controller);

/// The body of the thread "quorvel-runtime": builds the runtime (Runtime::kWorkers workers and
/// the shared blocking pool), runs the controller to its end, then drops the runtime. When the
/// runtime cannot be built it logs "cannot start the runtime: {}" (target "Quorvel"), posts
/// nothing and closes the command queue.
void run_controller_thread(ControllerSetup setup, bool first_run);

/// Starts the thread "quorvel-runtime" running run_controller_thread. Throws std::system_error
/// when the thread cannot be started. The program does not join it: the process ends when the
/// tray's loop ends after UiEvent::Exit.
std::thread start_runtime_thread(ControllerSetup setup, bool first_run);

}  // namespace quorvel::desktop
