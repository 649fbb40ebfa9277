#include "desktop/link_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "agent/approvals.hpp"
#include "agent/device_key.hpp"
#include "agent/link_config.hpp"
#include "agent/link_status.hpp"
#include "agent/settings.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/url.hpp"
#include "desktop/controller.hpp"
#include "desktop/status_watcher.hpp"
#include "common/with_limit.hpp"
#include "platform/containment.hpp"
#include "policy/path_policy.hpp"
#include "tools/tool.hpp"
#include "tools/fs/checkpoint.hpp"

namespace quorvel::desktop {

namespace {

namespace fs = std::filesystem;
using common::Error;

// The stored device key, or nothing when the store holds none. Blocks: run it on the pool.
Expected<std::optional<agent::DeviceKey>, Error> read_device_key(platform::SecretStore& store) {
  auto entry = agent::device_key_entry(store);
  if (!entry) return unexpected(Error(std::string(kCannotOpenCredentialStore), Error(entry.error().text())));
  auto secret = (*entry)->read_secret();
  if (!secret) {
    if (secret.error().is_no_entry()) return std::optional<agent::DeviceKey>();
    return unexpected(Error(std::string(kCannotReadDeviceKey), Error(secret.error().text())));
  }
  // A key that does not parse is an error even without a device record: it is not silently
  // replaced by the next sign-in.
  auto key = agent::DeviceKey::from_pkcs8(*secret);
  if (!key) return unexpected(Error(std::string(agent::device_key_error_text(key.error()))));
  return std::optional<agent::DeviceKey>(std::move(*key));
}

// The workspace roots in settings order: folders that are missing, cannot be examined or are not
// directories are left out; the first that fails the component check ends the start.
Expected<std::vector<fs::path>, Error> workspace_roots(const std::vector<fs::path>& folders) {
  std::vector<fs::path> roots;
  for (const auto& folder : folders) {
    std::error_code ignored;
    if (!fs::is_directory(folder, ignored)) continue;
    auto root = policy::check_path_components(folder);
    if (!root) return unexpected(Error(std::string(kUnusableWorkspaceFolder), Error(root.error().text())));
    roots.push_back(std::move(*root));
  }
  return roots;
}

// Runs the link and holds the sender of `ended` until the link's frame goes.
asio::awaitable<void> link_task(asio::awaitable<void> link, [[maybe_unused]] TaskEnd::Sender ended) {
  co_await std::move(link);
}

}  // namespace

Error credential_store_silent(std::string_view what, std::chrono::steady_clock::duration limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return Error(std::string(what), Error(fmt::format("the credential store did not answer within {} seconds", seconds)));
}

asio::awaitable<Expected<bool, Error>> start_link(Controller& controller, asio::any_io_executor runtime) {
  // 1. The settings, read afresh.
  auto load = [] { return agent::load_settings(); };
  auto loading = common::run_blocking(std::move(load));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return unexpected(std::move(loaded.error()));
  if (!*loaded) co_return unexpected(std::move(loaded->error()));
  agent::Settings settings = std::move(**loaded);

  // 2-4. The device key, read whether or not there is a device record. The wait is bounded: a
  // locked keyring can hold the read on its unlock prompt for as long as nobody answers it.
  auto read = [store = controller.store] { return read_device_key(*store); };
  auto reading = common::run_blocking(std::move(read));
  const auto deadline = std::chrono::steady_clock::now() + controller.timings.credential_store_limit;
  auto bounded = common::until_deadline(std::move(reading), deadline);
  auto key_read = co_await std::move(bounded);
  if (!key_read) {
    co_return unexpected(credential_store_silent(kCannotReadDeviceKey, controller.timings.credential_store_limit));
  }
  if (!*key_read) co_return unexpected(std::move(key_read->error()));
  if (!**key_read) co_return unexpected(std::move((*key_read)->error()));
  std::optional<agent::DeviceKey> key = std::move(***key_read);

  // 5. Signed in only with both a device record and a key.
  if (!settings.device || !key) co_return false;

  // 6. The relay address; the link picks its WebSocket scheme from it.
  auto relay = common::Url::parse(settings.relay);
  if (!relay) {
    co_return unexpected(
        Error(std::string(kInvalidRelayUrl), Error(std::string(common::url_error_text(relay.error())))));
  }

  // 7. The workspace roots.
  // Only their paths are kept: each run's domain opens them afresh (kernel_domain.hpp), so a
  // root cloned again at its path is the folder the next run gets, and nothing the link holds
  // keeps a root's disk from being unmounted.
  auto check = [folders = settings.roots] { return workspace_roots(folders); };
  auto checking = common::run_blocking(std::move(check));
  auto checked = co_await std::move(checking);
  if (!checked) co_return unexpected(std::move(checked.error()));
  if (!*checked) co_return unexpected(std::move(checked->error()));

  // The kernel floor under the programs the tools start: a layer this kernel lacks is said once.
  static std::once_flag kernel_noted;
  std::call_once(kernel_noted, [] {
    for (const std::string& note : platform::missing_layer_notes(platform::probe_kernel_layers())) {
      common::log::warn("Quorvel", note);
    }
  });

  // 8-13. Everything this link needs, new for every start.
  auto approvals = std::make_shared<agent::Approvals>(controller.make_prompt());
  tools::ToolContext context;
  context.policy = std::make_shared<const tools::PolicySnapshot>(
      tools::PolicySnapshot{std::move(**checked), settings.profile});
  context.approver = approvals;
  context.checkpoints = std::make_shared<tools::fs::CheckpointStore>(tools::fs::CheckpointStore::kMaxBytes,
                                                                     tools::fs::CheckpointStore::kMaxCount);
  // The durations, the TLS trust and the jitter source keep the program's defaults.
  agent::LinkConfig config{std::move(*relay),
                           settings.device->id,
                           std::move(*key),
                           controller.registry,
                           tools::describe(*controller.registry),
                           approvals,
                           std::move(context),
                           agent::LinkTimings{},
                           agent::TlsTrust{},
                           {}};

  // 14. The link's two channels.
  auto [status_sender, status_receiver] = agent::LinkStatusChannel::channel(agent::LinkStatus::connecting());
  auto [shutdown_sender, shutdown_receiver] = agent::ShutdownChannel::channel(false);
  auto [ended_sender, ended_receiver] = TaskEnd::channel(false);

  // 15. The watcher first: the channel already holds Connecting, so the tray shows it at once.
  asio::co_spawn(runtime, watch_link_status(controller.proxy, controller.commands, std::move(status_receiver)),
                 asio::detached);

  // 16. The link task.
  auto link = controller.run_link(std::move(config), std::move(status_sender), std::move(shutdown_receiver));
  asio::co_spawn(runtime, link_task(std::move(link), std::move(ended_sender)), asio::detached);

  // 17. A handle still there (never, as the controller stops the link first) is dropped: its
  // task sees its shutdown channel closed.
  controller.link.reset();
  controller.link.emplace(LinkHandle{std::move(shutdown_sender), std::move(ended_receiver)});
  co_return true;
}

}  // namespace quorvel::desktop
