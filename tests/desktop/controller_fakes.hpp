#pragma once
// Fakes for the controller's tests: a UI proxy that records what the tray would be told, a link
// task that publishes scripted statuses and honours (or ignores) its shutdown flag, a pairing that
// waits for the test's answer, and a signed-in (or not) temporary home.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/device_key.hpp"
#include "agent/link_config.hpp"
#include "agent/link_status.hpp"
#include "agent/pairing.hpp"
#include "agent/settings.hpp"
#include "common/one_shot.hpp"
#include "desktop/controller.hpp"
#include "desktop/ui_event.hpp"
#include "support/memory_secret_store.hpp"
#include "support/temp_home.hpp"

namespace quorvel::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using desktop::LinkState;
using desktop::UiEvent;

inline UiEvent status_event(LinkState state) { return UiEvent{UiEvent::Status{std::move(state)}}; }
inline UiEvent reload_event() { return UiEvent{UiEvent::Reload{}}; }
inline UiEvent exit_event() { return UiEvent{UiEvent::Exit{}}; }

/// Records every event; an event can be waited for (bounded).
class RecordingProxy final : public desktop::UiProxy {
 public:
  bool post(UiEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(event), std::chrono::steady_clock::now()});
    changed_.notify_all();
    return true;
  }
  std::vector<UiEvent> events() const {
    std::lock_guard lock(mutex_);
    std::vector<UiEvent> out;
    for (const auto& posted : events_) out.push_back(posted.event);
    return out;
  }
  /// Waits until `count` events equal to `event` were posted; when the last of them came.
  std::optional<std::chrono::steady_clock::time_point> wait_for(const UiEvent& event, std::size_t count = 1,
                                                                std::chrono::milliseconds limit = 15s) const {
    std::unique_lock lock(mutex_);
    std::optional<std::chrono::steady_clock::time_point> when;
    changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& posted : events_) {
        if (posted.event == event && ++seen == count) {
          when = posted.time;
          return true;
        }
      }
      return false;
    });
    return when;
  }

 private:
  struct Posted {
    UiEvent event;
    std::chrono::steady_clock::time_point time;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Posted> events_;
};

/// Notices shown, in order.
class NoticeLog {
 public:
  std::function<void(std::string)> sink() {
    return [this](std::string text) {
      std::lock_guard lock(mutex_);
      notices_.push_back(std::move(text));
    };
  }
  std::vector<std::string> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> notices_;
};

/// The link task's stand-in. Each start records its LinkConfig, publishes `script` in order and
/// ends after a final status (Rejected, UpdateRequired); otherwise it runs until its shutdown
/// flag changes, or, with `ignore_shutdown`, for `stubborn_for` whatever the flag says.
class FakeLink {
 public:
  std::vector<agent::LinkStatus> script = {agent::LinkStatus::online("ada@example.com", "desk")};
  bool ignore_shutdown = false;
  std::chrono::milliseconds stubborn_for = 30s;

  desktop::LinkRunner runner() {
    return [this](agent::LinkConfig config, agent::LinkStatusSender status, agent::ShutdownReceiver shutdown) {
      return run(this, std::move(config), std::move(status), std::move(shutdown));
    };
  }

  std::vector<agent::LinkConfig> configs() const {
    std::lock_guard lock(mutex_);
    return configs_;
  }
  /// Waits until `count` links were started.
  bool wait_started(std::size_t count, std::chrono::milliseconds limit = 15s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return configs_.size() >= count; });
  }
  int running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  int ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  struct Running {
    explicit Running(FakeLink* link) : link_(link) {}
    ~Running() {
      std::lock_guard lock(link_->mutex_);
      --link_->running_;
      ++link_->ended_;
      link_->changed_.notify_all();
    }
    FakeLink* link_;
  };

  static asio::awaitable<void> run(FakeLink* self, agent::LinkConfig config, agent::LinkStatusSender status,
                                   agent::ShutdownReceiver shutdown) {
    {
      std::lock_guard lock(self->mutex_);
      self->configs_.push_back(std::move(config));
      ++self->running_;
      self->changed_.notify_all();
    }
    Running running(self);
    for (const auto& next : self->script) {
      status.send(next);
      if (next.kind == agent::LinkStatus::Kind::Rejected || next.kind == agent::LinkStatus::Kind::UpdateRequired) {
        co_return;
      }
    }
    if (self->ignore_shutdown) {
      asio::steady_timer timer(co_await asio::this_coro::executor, self->stubborn_for);
      co_await timer.async_wait(asio::use_awaitable);
      co_return;
    }
    auto waiting = shutdown.changed();
    co_await std::move(waiting);
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<agent::LinkConfig> configs_;
  int running_ = 0;
  int ended_ = 0;
};

/// The pairing's stand-in: shows "WDJB-MJHT", then waits for the test's answer. Approval stores
/// a key and the device record as the real pairing does.
class FakePairing {
 public:
  explicit FakePairing(MemorySecretStore& store) : store_(store) {}

  desktop::SignInRunner runner() {
    return [this](std::shared_ptr<agent::SignInView> view) { return run(this, std::move(view)); };
  }
  int started() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(answers_.size());
  }
  /// Answers the newest sign-in: approve, or deny.
  void answer(bool approve) {
    std::lock_guard lock(mutex_);
    answers_.back().send(approve);
  }

 private:
  static asio::awaitable<Expected<void, common::Error>> run(FakePairing* self,
                                                            std::shared_ptr<agent::SignInView> view) {
    auto [sender, receiver] = common::OneShot<bool>::channel();
    {
      std::lock_guard lock(self->mutex_);
      self->answers_.push_back(std::move(sender));
    }
    view->show_user_code("WDJB-MJHT");
    auto waiting = receiver.receive();
    auto approved = co_await std::move(waiting);
    if (!approved || !*approved) co_return unexpected(common::Error("the request was denied in the browser"));
    auto generated = agent::DeviceKey::generate();
    auto entry = agent::device_key_entry(self->store_);
    (void)(*entry)->store_secret(generated->pkcs8);
    (void)agent::update_settings([](agent::Settings& settings) {
      settings.device = agent::DeviceRecord{"dev-new", "new@example.com"};
    });
    co_return Expected<void, common::Error>();
  }

  MemorySecretStore& store_;
  mutable std::mutex mutex_;
  std::vector<common::OneShot<bool>::Sender> answers_;
};

/// A temporary home whose settings file and credential store make this computer signed in (or
/// not): relay `http://127.0.0.1:9`, profile developer, the given roots.
struct SignedInHome {
  TempHome home;
  MemorySecretStore store;

  explicit SignedInHome(bool device = true, bool key = true, std::vector<std::filesystem::path> roots = {}) {
    agent::Settings settings;
    settings.relay = "http://127.0.0.1:9";
    settings.roots = std::move(roots);
    if (device) settings.device = agent::DeviceRecord{"dev-1", "ada@example.com"};
    EXPECT_TRUE(agent::save_settings(settings));
    if (key) store_key();
  }
  void store_key() {
    auto generated = agent::DeviceKey::generate();
    auto entry = agent::device_key_entry(store);
    EXPECT_TRUE((*entry)->store_secret(generated->pkcs8));
  }
  bool key_stored() const { return store.secret(agent::kDeviceKeyService, agent::kDeviceKeyUser).has_value(); }
  agent::Settings settings() const {
    auto loaded = agent::load_settings();
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : agent::Settings{};
  }
};

}  // namespace quorvel::test
