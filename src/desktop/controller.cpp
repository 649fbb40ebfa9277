#include "desktop/controller.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <pthread.h>

#include <system_error>

#include <fmt/format.h>

#include "agent/link.hpp"
#include "agent/settings.hpp"
#include "common/log.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/link_start.hpp"
#include "desktop/native_prompt.hpp"
#include "desktop/uninstall.hpp"
#include "common/with_limit.hpp"

namespace quorvel::desktop {

namespace {

namespace log = common::log;
using common::Error;

// The runtime thread's name (at most 15 bytes).
constexpr const char* kRuntimeThreadName = "quorvel-runtime";

void post_status(Controller& controller, LinkState state) {
  post(controller, UiEvent{UiEvent::Status{std::move(state)}});
}

void log_error(const Error& error) { log::error(kControllerLogTarget, error.chain()); }

// Whether the settings file holds a device record. A file that cannot be read counts as holding
// one: the computer may well be signed in, and the error says what is wrong.
asio::awaitable<bool> device_stored() {
  auto load = [] { return agent::load_settings(); };
  auto loading = common::run_blocking(std::move(load));
  auto loaded = co_await std::move(loading);
  if (!loaded || !*loaded) co_return true;
  co_return (*loaded)->device.has_value();
}

// What the tray is told after a start that brought no link up. Not signed in only when there is
// no device record or no key. A start that failed for an error (a workspace folder that fails the
// check, a relay address that does not parse) leaves a signed-in computer offline, and the error
// is shown as a notice: the user changed something and would otherwise see no effect.
// `tray_shows_link`: the tray shows a state of a link (the first start's guess, or a link that ran
// before the restart) that must be replaced; otherwise a restart that finds the computer not
// signed in leaves the tray's state (not signed in, or a sign-in's code) as it is.
asio::awaitable<void> report_start(Controller& controller, bool tray_shows_link, Expected<bool, Error> started) {
  if (started && *started) co_return;  // the new watcher posts
  if (!started) {
    log_error(started.error());
    (*controller.notify)(started.error().message());
    auto checking = device_stored();
    const bool stored = co_await std::move(checking);
    if (stored) {
      post_status(controller, LinkState::offline());
      co_return;
    }
  }
  if (tray_shows_link) post_status(controller, LinkState::not_signed_in());
}

// Sign-out's steps 2 to 4: the key first, and only then the device record (only `device` is
// changed), so a key that cannot be deleted leaves the record in place. The wait for the store is
// bounded like the key's read: a locked keyring must not keep the controller from Quit.
asio::awaitable<Expected<void, Error>> forget_device(Controller& controller) {
  auto remove_key = [store = controller.store] { return delete_device_key(*store); };
  auto removing = common::run_blocking(std::move(remove_key));
  const auto deadline = std::chrono::steady_clock::now() + controller.timings.credential_store_limit;
  auto bounded = common::until_deadline(std::move(removing), deadline);
  auto removed = co_await std::move(bounded);
  if (!removed)
    co_return unexpected(
        credential_store_silent("cannot delete the device key", controller.timings.credential_store_limit));
  if (!*removed) co_return unexpected(std::move(removed->error()));
  if (!**removed) co_return unexpected(std::move((*removed)->error()));

  auto clear_device = [] { return agent::update_settings([](agent::Settings& settings) { settings.device.reset(); }); };
  auto clearing = common::run_blocking(std::move(clear_device));
  auto cleared = co_await std::move(clearing);
  if (!cleared) co_return unexpected(std::move(cleared.error()));
  if (!*cleared) co_return unexpected(std::move(cleared->error()));
  co_return Expected<void, Error>();
}

asio::awaitable<void> sign_out(Controller& controller, bool device_removed) {
  auto stopping = stop_link(controller);
  co_await std::move(stopping);
  auto forgetting = forget_device(controller);
  auto forgotten = co_await std::move(forgetting);
  if (!forgotten) log_error(forgotten.error());
  // The tray is reset whatever happened above.
  post(controller, UiEvent{UiEvent::Reload{}});
  post_status(controller, LinkState::not_signed_in());
  if (device_removed) (*controller.notify)(std::string(kDeviceRemovedNotice));
}

asio::awaitable<void> quit(Controller& controller) {
  if (controller.sign_in) {
    SignInHandle sign_in = std::move(*controller.sign_in);
    controller.sign_in.reset();
    sign_in.cancelled->store(true);
    // The task runs on this strand, so the signal is emitted where it is waited on.
    if (!sign_in.finished()) sign_in.cancel->emit(asio::cancellation_type::terminal);
  }
  auto stopping = stop_link(controller);
  co_await std::move(stopping);
  post(controller, UiEvent{UiEvent::Exit{}});
}

}  // namespace

Controller::Controller(ControllerSetup setup)
    : proxy(std::move(setup.proxy)),
      commands(std::move(setup.commands)),
      registry(std::move(setup.registry)),
      store(setup.store != nullptr ? setup.store : &platform::system_secret_store()),
      run_link(setup.run_link ? std::move(setup.run_link) : LinkRunner(&agent::run_link)),
      pair(std::move(setup.pair)),
      notify(std::make_shared<const Notify>(setup.notify ? std::move(setup.notify) : Notify(&show_notice))),
      make_prompt(std::move(setup.make_prompt)),
      timings(setup.timings) {
  if (!registry) registry = std::make_shared<const tools::ToolRegistry>();
  if (!pair) {
    platform::SecretStore* key_store = store;
    pair = [key_store](std::shared_ptr<agent::SignInView> view) {
      agent::PairingOptions options;
      options.store = key_store;
      return agent::pair_device(std::move(view), std::move(options));
    };
  }
  if (!make_prompt) make_prompt = [] { return std::make_shared<NativePrompt>(); };
}

void post(Controller& controller, UiEvent event) {
  // False once the tray's loop has gone: the event is dropped and the controller carries on.
  (void)controller.proxy->post(std::move(event));
}

asio::awaitable<void> stop_link(Controller& controller) {
  if (!controller.link) co_return;
  LinkHandle link = std::move(*controller.link);
  controller.link.reset();
  const auto deadline = std::chrono::steady_clock::now() + controller.timings.stop_limit;
  // False when the link no longer listens (it has ended): nothing to wake.
  (void)link.shutdown.send(true);
  // The task's end closes its channel, which ends this wait with false; no value is ever sent.
  auto ending = link.task.changed();
  auto bounded = common::until_deadline(std::move(ending), deadline);
  auto ended = co_await std::move(bounded);
  if (!ended) log::warn(kControllerLogTarget, "the relay link did not stop in time; it is left to end by itself");
  // Dropping the handle releases the shutdown sender: a link still running sees its channel close.
}

asio::awaitable<void> run_controller(Controller& controller, asio::any_io_executor runtime, bool first_run) {
  const auto strand = co_await asio::this_coro::executor;

  // The first start.
  auto starting = start_link(controller, runtime);
  auto started = co_await std::move(starting);
  const bool signed_out = started && !*started;
  auto reporting = report_start(controller, true, std::move(started));
  co_await std::move(reporting);
  // The sign-in starts by itself only for a computer found not signed in, never after an error.
  if (signed_out && first_run) start_sign_in(controller, strand);

  // One command at a time, in arrival order.
  for (;;) {
    auto popping = controller.commands->pop();
    auto command = co_await std::move(popping);
    if (!command) break;  // closed: nobody can send Quit any more
    switch (*command) {
      case ControllerCommand::SettingsChanged: {
        const bool had_link = controller.link.has_value();
        auto stopping = stop_link(controller);
        co_await std::move(stopping);
        auto restarting = start_link(controller, runtime);
        auto restarted = co_await std::move(restarting);
        auto reporting = report_start(controller, had_link, std::move(restarted));
        co_await std::move(reporting);
        break;
      }
      case ControllerCommand::SignIn: start_sign_in(controller, strand); break;
      case ControllerCommand::SignOut:
      case ControllerCommand::DeviceRemoved: {
        auto signing_out = sign_out(controller, *command == ControllerCommand::DeviceRemoved);
        co_await std::move(signing_out);
        break;
      }
      case ControllerCommand::Quit: {
        auto quitting = quit(controller);
        co_await std::move(quitting);
        co_return;
      }
    }
  }
  // The queue closed without Quit: stop what runs, as Quit would, but the tray is not told.
  auto stopping = stop_link(controller);
  co_await std::move(stopping);
}

void run_controller_thread(ControllerSetup setup, bool first_run) {
  CommandQueuePtr commands = setup.commands;
  std::unique_ptr<common::Runtime> runtime;
  try {
    runtime = setup.make_runtime ? setup.make_runtime() : std::make_unique<common::Runtime>(common::Runtime::kWorkers);
  } catch (const std::system_error& failure) {
    log::error("Quorvel", fmt::format("cannot start the runtime: {}", common::errno_text(failure.code().value())));
  } catch (const std::exception& failure) {
    log::error("Quorvel", fmt::format("cannot start the runtime: {}", failure.what()));
  }
  if (runtime) {
    Controller controller(std::move(setup));
    auto executor = runtime->executor();
    runtime->block_on(run_controller(controller, executor, first_run));
  }
  // Commands sent from now on go nowhere.
  if (commands) commands->close();
  // Dropping the runtime drops what is still alive on it (a watcher, a link that did not stop).
  runtime.reset();
}

std::thread start_runtime_thread(ControllerSetup setup, bool first_run) {
  return std::thread([setup = std::move(setup), first_run]() mutable {
    pthread_setname_np(pthread_self(), kRuntimeThreadName);
    run_controller_thread(std::move(setup), first_run);
  });
}

}  // namespace quorvel::desktop
