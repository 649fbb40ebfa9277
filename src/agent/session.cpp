#include "agent/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "agent/approvals.hpp"
#include "agent/dispatch.hpp"
#include "agent/outgoing.hpp"
#include "agent/strands.hpp"
#include "common/base64.hpp"
#include "common/log.hpp"
#include "common/product.hpp"
#include "common/queue.hpp"

namespace quorvel::agent {
namespace log = common::log;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "quorvel_agent::link";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using OutgoingQueue = common::BoundedQueue<AgentMessage>;

struct Session;
void kick_writer(const std::shared_ptr<Session>& session);

/// The sender that call tasks, the approval broker and the session queue messages through. After
/// queuing it starts the session's writer if that is idle.
class SessionOutbox final : public OutgoingSender {
 public:
  SessionOutbox(std::shared_ptr<OutgoingQueue> queue, std::weak_ptr<Session> session)
      : queue_(std::move(queue)), session_(std::move(session)) {}

  asio::awaitable<bool> send(AgentMessage message) override {
    std::shared_ptr<OutgoingQueue> queue = queue_;
    // Queued at once when there is room, without a trip through the scheduler.
    const common::TryPush now = queue->try_push(std::move(message));
    if (now == common::TryPush::Closed) co_return false;
    if (now == common::TryPush::Full) {
      auto pushing = queue->push(std::move(message));
      const bool queued = co_await std::move(pushing);
      if (!queued) co_return false;
    }
    kick();
    co_return true;
  }

  /// Starts the writer if it is idle: at once when the session's strand runs on this thread (a
  /// call that finished without waiting, inside the reader's turn), else through the strand.
  void kick() const;

 private:
  std::shared_ptr<OutgoingQueue> queue_;
  std::weak_ptr<Session> session_;
};

/// The sender for the calls that the reader serves itself. When nothing is being sent or waits
/// to be, it writes the answer at once and the reader reads on once it is out: one completion at
/// a time, as with a bare echo, so a busy session keeps to one worker. Otherwise the answer is
/// queued like any other. Used on the session's strand only. A write that hangs (a dead peer)
/// holds up reading, never the idle limit or shutdown, which close the connection.
class ReaderSender final : public OutgoingSender {
 public:
  explicit ReaderSender(std::weak_ptr<Session> session) : session_(std::move(session)) {}

  asio::awaitable<bool> send(AgentMessage message) override;

 private:
  std::weak_ptr<Session> session_;
};

/// Everything of one session. Only code on the session's strand touches it: the main coroutine
/// (handshake, then the idle watchdog), the connector, the reader, the writer and the shutdown
/// watcher. A socket read or write is never cancelled: the session ends by closing the socket,
/// which completes whatever is pending.
struct Session {
  Session(asio::any_io_executor executor, std::shared_ptr<const LinkConfig> link)
      : strand(std::move(executor)), config(std::move(link)), wake(strand), calls(strand, config) {}

  asio::any_io_executor strand;  // a strand (new_strand)
  std::shared_ptr<const LinkConfig> config;
  /// The main coroutine sleeps on it; the others cancel it when there is news.
  asio::steady_timer wake;
  /// How the session ends; the first cause wins.
  std::optional<SessionResult> end;

  std::optional<Expected<std::shared_ptr<RelaySocket>, LinkError>> connected;
  std::shared_ptr<RelaySocket> socket;
  // The handshake reads one frame at a time.
  bool reading = false;
  std::optional<Expected<IncomingFrame, LinkError>> frame;

  std::shared_ptr<OutgoingQueue> queue = std::make_shared<OutgoingQueue>(kOutgoingQueueSize);
  std::shared_ptr<SessionOutbox> outbox;  // made right after the session, as it refers to it
  /// Whether the writer is sending; it runs only while there are messages queued.
  bool writing = false;
  /// How calls that the reader serves itself send their answers.
  std::shared_ptr<OutgoingSender> reader_sender;  // made right after the session, as it refers to it
  /// The call slots and the cancel table.
  Dispatcher calls;
  asio::cancellation_signal stop_watching;

  void notify() { wake.cancel(); }

  void finish(SessionResult result) {
    if (end) return;
    end = std::move(result);
    notify();
  }

  /// Sleeps until the deadline or news, whichever comes first.
  asio::awaitable<void> sleep_until(Clock::time_point deadline) {
    wake.expires_at(deadline);
    co_await wake.async_wait(kNoThrow);
  }
};

using SessionPtr = std::shared_ptr<Session>;

void SessionOutbox::kick() const {
  SessionPtr session = session_.lock();
  if (!session) return;  // the session has ended; its queue is closed
  if (running_in(session->strand)) {
    kick_writer(session);
  } else {
    asio::post(session->strand, [session] { kick_writer(session); });
  }
}

asio::awaitable<void> watch_shutdown(SessionPtr session, ShutdownReceiver shutdown) {
  // A change to any value, or the sender gone, stops the session.
  const bool changed = co_await shutdown.changed();
  static_cast<void>(changed);
  session->finish(EndedByShutdown{});
}

asio::awaitable<void> connect(SessionPtr session, WebSocketAddress address) {
  const LinkConfig& config = *session->config;
  auto connecting =
      RelaySocket::connect(session->strand, std::move(address), config.trust, config.timings.handshake_step);
  Expected<std::shared_ptr<RelaySocket>, LinkError> connected = co_await std::move(connecting);
  // A session that ended meanwhile (its shutdown) has no use for the connection.
  if (connected && session->end) (*connected)->abort();
  session->connected.emplace(std::move(connected));
  session->notify();
}

asio::awaitable<void> read_one(SessionPtr session) {
  Expected<IncomingFrame, LinkError> frame = co_await session->socket->read();
  session->reading = false;
  session->frame.emplace(std::move(frame));
  session->notify();
}

/// The writer: sends the queued messages, each as one text frame, in queue order, until the
/// queue is empty. Only one runs at a time (`writing`).
asio::awaitable<void> write_queued(SessionPtr session) {
  for (;;) {
    std::optional<AgentMessage> message;
    if (!session->end) message = session->queue->try_pop();
    if (!message) {
      session->writing = false;
      co_return;
    }
    std::string text = encode_agent_message(*message);
    auto writing = session->socket->write_text(std::move(text));
    Expected<void, LinkError> written = co_await std::move(writing);
    if (!written) {
      session->finish(written.error());
      session->writing = false;
      co_return;
    }
  }
}

void kick_writer(const SessionPtr& session) {
  if (session->writing || !session->socket || session->end) return;
  session->writing = true;
  // Starts here and now (the strand is ours): the first frame goes out before this returns.
  asio::co_spawn(session->strand, write_queued(session), asio::detached);
}

asio::awaitable<bool> ReaderSender::send(AgentMessage message) {
  SessionPtr session = session_.lock();
  if (!session || session->end) co_return false;  // results outliving their session are dropped
  if (session->writing || session->queue->size() > 0) {
    auto queuing = session->outbox->send(std::move(message));
    co_return co_await std::move(queuing);
  }
  session->writing = true;
  auto writing = session->socket->write_text(encode_agent_message(message));
  Expected<void, LinkError> written = co_await std::move(writing);
  session->writing = false;
  if (!written) {
    session->finish(written.error());
    co_return false;
  }
  kick_writer(session);  // whatever was queued meanwhile
  co_return true;
}

/// The next message the decoder accepts, waiting at most `limit`, and `limit` anew after every
/// frame skipped (binary frames, unreadable text).
asio::awaitable<Expected<RelayMessage, SessionResult>> next_relay_message(SessionPtr session, Clock::duration limit) {
  using Result = Expected<RelayMessage, SessionResult>;
  for (;;) {
    if (!session->reading && !session->frame) {
      session->reading = true;
      asio::co_spawn(session->strand, read_one(session), asio::detached);
    }
    const auto deadline = Clock::now() + limit;
    while (!session->frame && !session->end && Clock::now() < deadline) {
      co_await session->sleep_until(deadline);
    }
    if (session->end) co_return Result(unexpected(*session->end));
    if (!session->frame) co_return Result(unexpected(SessionResult(LinkError::timeout())));
    Expected<IncomingFrame, LinkError> frame = std::move(*session->frame);
    session->frame.reset();
    if (!frame) co_return Result(unexpected(SessionResult(frame.error())));
    if (!frame->text) continue;
    std::optional<RelayMessage> message = decode_relay_message(frame->data);
    if (message) co_return Result(std::move(*message));
  }
}

asio::awaitable<void> queue_pong_later(std::shared_ptr<SessionOutbox> outbox) {
  AgentMessage pong = Pong{};
  auto sending = outbox->send(std::move(pong));
  const bool queued = co_await std::move(sending);
  static_cast<void>(queued);
}

void handle_message(const SessionPtr& session, RelayMessage message) {
  if (const auto* cancel = std::get_if<Cancel>(&message)) {
    session->calls.cancel(cancel->call_id);
  } else if (const auto* decision = std::get_if<ApprovalDecision>(&message)) {
    if (session->config->approvals)
      session->config->approvals->deliver_decision(decision->approval_id, decision->approved);
  } else if (std::holds_alternative<Ping>(message)) {
    AgentMessage pong = Pong{};
    if (session->queue->try_push(std::move(pong)) == common::TryPush::Full) {
      // The session never waits for room in its own queue: the pong goes in once there is some.
      asio::co_spawn(session->strand, queue_pong_later(session->outbox), asio::detached);
    } else {
      kick_writer(session);
    }
  } else if (const auto* rejected = std::get_if<Rejected>(&message)) {
    session->finish(RejectedByRelay{rejected->reason});
  }
  // challenge and welcome are ignored once online.
}

/// The reader, once online: decodes every frame and acts on it. A call that answers at once and
/// finds a slot free is served by the reader itself before it reads on: its answer goes out
/// within this turn, with no hand-over to another task (the cheapest round trip the link has).
/// Every other call becomes a task of its own.
asio::awaitable<void> read_loop(SessionPtr session) {
  while (!session->end) {
    Expected<IncomingFrame, LinkError> frame = co_await session->socket->read();
    if (session->end) co_return;
    if (!frame) {
      session->finish(frame.error());
      co_return;
    }
    if (!frame->text) continue;
    std::optional<RelayMessage> message = decode_relay_message(frame->data);
    if (!message) continue;
    session->calls.forget_finished();
    if (auto* call = std::get_if<ToolCall>(&*message)) {
      DispatchedCall dispatched = dispatch(*session->config, std::move(*call));
      if (std::optional<asio::awaitable<void>> serving =
              session->calls.serve_here(dispatched, session->reader_sender)) {
        co_await std::move(*serving);
      } else {
        session->calls.start(std::move(dispatched), session->outbox);
      }
      continue;
    }
    handle_message(session, std::move(*message));
  }
}

/// Connects, runs the handshake and serves the relay until the session's end is set.
asio::awaitable<void> serve(SessionPtr session, WebSocketAddress address, LinkStatusSender* status,
                            ShutdownReceiver shutdown) {
  const LinkConfig& config = *session->config;
  const auto step = config.timings.handshake_step;

  asio::co_spawn(session->strand, connect(session, std::move(address)), asio::detached);
  while (!session->connected && !session->end) co_await session->sleep_until(Clock::time_point::max());
  if (session->end) co_return;
  if (!*session->connected) {
    session->finish(session->connected->error());
    co_return;
  }
  session->socket = **session->connected;

  auto awaiting_challenge = next_relay_message(session, step);
  Expected<RelayMessage, SessionResult> first = co_await std::move(awaiting_challenge);
  if (!first) {
    session->finish(first.error());
    co_return;
  }
  const auto* challenge = std::get_if<Challenge>(&*first);
  if (challenge == nullptr) {
    session->finish(LinkError::unexpected());
    co_return;
  }

  const std::optional<Signature> signature =
      config.device_key.sign(hello_signed_text(config.device_id, challenge->nonce));
  if (!signature) {
    session->finish(LinkError::websocket("cannot sign the relay's challenge"));
    co_return;
  }
  AgentMessage hello = Hello{config.device_id,
                             common::base64(*signature),
                             kProtocolVersion,
                             std::string(common::kProductVersion),
                             std::string(common::kPlatformName),
                             config.tools};
  // The queue is still empty: the hello is the first frame.
  static_cast<void>(session->queue->try_push(std::move(hello)));
  kick_writer(session);

  auto awaiting_welcome = next_relay_message(session, step);
  Expected<RelayMessage, SessionResult> second = co_await std::move(awaiting_welcome);
  if (!second) {
    session->finish(second.error());
    co_return;
  }
  if (const auto* rejected = std::get_if<Rejected>(&*second)) {
    log::warn(kTarget, "the relay rejected this device",
              {{"reason", reject_reason_name(rejected->reason)}, {"message", rejected->message}});
    session->finish(RejectedByRelay{rejected->reason});
    co_return;
  }
  const auto* welcome = std::get_if<Welcome>(&*second);
  if (welcome == nullptr) {
    session->finish(LinkError::unexpected());
    co_return;
  }
  // A stop requested during the handshake wins over the welcome: a session that was told to stop
  // never shows Online (the watcher may not have run yet).
  if (shutdown.has_changed() || shutdown.is_closed()) {
    session->finish(EndedByShutdown{});
    co_return;
  }

  log::info(kTarget, "connected to the relay", {{"account", welcome->account}, {"device_name", welcome->device_name}});
  static_cast<void>(status->send(LinkStatus::online(welcome->account, welcome->device_name)));
  if (config.approvals) config.approvals->set_relay(session->outbox);
  asio::co_spawn(session->strand, read_loop(session), asio::detached);

  // The idle watchdog: traffic either way (data and control frames) moves the deadline.
  while (!session->end) {
    const auto deadline = session->socket->last_traffic() + config.timings.idle_limit;
    if (Clock::now() >= deadline) {
      session->finish(LinkError::timeout());
      break;
    }
    co_await session->sleep_until(deadline);
  }
}

/// Ends the session: on shutdown cancels the calls and sends one close frame; in every case
/// closes the connection and the outgoing queue (results of calls still running are dropped).
asio::awaitable<void> wind_down(SessionPtr session) {
  const bool stopping = std::holds_alternative<EndedByShutdown>(*session->end);
  if (stopping) session->calls.cancel_all();
  session->calls.clear();
  if (session->socket) {
    if (stopping) co_await session->socket->send_close();
    session->socket->abort();
  }
  session->queue->close();
  session->stop_watching.emit(asio::cancellation_type::terminal);
}

asio::awaitable<SessionResult> session_body(asio::any_io_executor strand, std::shared_ptr<const LinkConfig> config,
                                            LinkStatusSender* status, ShutdownReceiver shutdown) {
  Expected<WebSocketAddress, LinkError> address = websocket_address(config->relay);
  if (!address) co_return SessionResult(address.error());
  auto session = std::make_shared<Session>(std::move(strand), std::move(config));
  session->outbox = std::make_shared<SessionOutbox>(session->queue, session);
  session->reader_sender = std::make_shared<ReaderSender>(session);
  asio::co_spawn(session->strand, watch_shutdown(session, shutdown),
                 asio::bind_cancellation_slot(session->stop_watching.slot(), asio::detached));
  auto serving = serve(session, std::move(*address), status, std::move(shutdown));
  co_await std::move(serving);
  auto ending = wind_down(session);
  co_await std::move(ending);
  co_return *session->end;
}

}  // namespace

Expected<WebSocketAddress, LinkError> websocket_address(const common::Url& relay) {
  common::Url url = relay;
  // The setter may refuse (a scheme that is not special): the scheme then stays what it was.
  static_cast<void>(url.set_scheme(url.scheme() == "http" ? "ws" : "wss"));
  url.set_path("/link");
  const std::string& scheme = url.scheme();
  if (scheme != "ws" && scheme != "wss") {
    return unexpected(LinkError::websocket(fmt::format("unsupported URL scheme `{}`", scheme)));
  }
  const std::optional<std::string_view> host = url.host_str();
  if (!host || host->empty()) return unexpected(LinkError::websocket("the relay URL has no host"));
  if (scheme == "ws" && !url.host_is_loopback()) {
    return unexpected(LinkError::websocket("a plain ws:// link is allowed only to a relay on this computer"));
  }
  WebSocketAddress address;
  address.tls = scheme == "wss";
  std::string_view name = *host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  address.host = std::string(name);
  address.port = url.port_or_known_default().value_or(address.tls ? 443 : 80);
  address.target = url.path();
  if (const auto query = url.query()) {
    address.target += '?';
    address.target += *query;
  }
  return address;
}

std::string hello_signed_text(std::string_view device_id, std::string_view nonce) {
  return fmt::format("quorvel-link-v{}\n{}\n{}", kProtocolVersion, device_id, nonce);
}

asio::awaitable<SessionResult> run_session(std::shared_ptr<const LinkConfig> config, LinkStatusSender& status,
                                           ShutdownReceiver shutdown) {
  auto executor = co_await asio::this_coro::executor;
  asio::any_io_executor strand = new_strand(executor);
  auto body = asio::co_spawn(strand, session_body(strand, std::move(config), &status, std::move(shutdown)),
                             asio::use_awaitable);
  SessionResult result = co_await std::move(body);
  co_return result;
}

}  // namespace quorvel::agent
