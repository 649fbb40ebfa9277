// Tool calls through the relay link against a raw WebSocket echo, in the same run and through the
// same relay code (the test relay, over loopback). The relay side keeps 1 or 8 requests in flight
// and times each round trip from sending its frame to receiving the frame that answers it:
//   echo  the relay sends a tool_call frame, a bare WebSocket client sends the same text back;
//   link  the relay sends a quorvel_status tool_call, the link (session, dispatch, the tool, the
//         result's encoding, with the log written to a file as the program does) answers it.
// Prints calls per second, p50 and p99 of the round trip, and the link's ratio to the echo.
//
// link_bench [CALLS [ROUNDS]]   (defaults 2000 calls per run after 500 to warm up, 5 rounds)
// The runs of echo and link take turns, so that a change in the machine's load hits both; the
// last column is the median of the rounds' p50 ratios.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent/approvals.hpp"
#include "agent/link.hpp"
#include "agent/relay_socket.hpp"
#include "agent/strands.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "support/test_relay.hpp"
#include "tools/status.hpp"

namespace {

namespace asio = boost::asio;
using namespace quorvel;
using Clock = std::chrono::steady_clock;
using test::RelayConnection;
using test::TestRelay;

constexpr std::size_t kWarmUp = 300;

struct Run {
  std::size_t calls = 0;
  std::vector<double> round_trips_us;
  double seconds = 0;
};

/// The call_id in a frame's text, without parsing the JSON (the relay's own cost stays the same
/// for both runs).
std::optional<std::uint64_t> call_id_of(const std::string& text) {
  const auto at = text.find("\"call_id\":");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(text.c_str() + at + 10, nullptr, 10);
}

std::string request(std::uint64_t call_id) {
  return fmt::format(R"({{"type":"tool_call","call_id":{},"name":"quorvel_status","arguments":{{}}}})", call_id);
}

/// The relay's side of one run: keeps `in_flight` requests outstanding until `calls` were answered
/// after the warm-up.
asio::awaitable<void> drive(RelayConnection& connection, std::size_t in_flight, std::shared_ptr<Run> run) {
  const std::size_t total = kWarmUp + run->calls;
  std::vector<Clock::time_point> sent(total);
  std::size_t next = 0;
  std::size_t answered = 0;
  Clock::time_point started;
  while (next < std::min(in_flight, total)) {
    sent[next] = Clock::now();
    co_await connection.send_text(request(next));
    ++next;
  }
  while (answered < total) {
    test::Frame frame = co_await connection.receive(std::chrono::seconds(30));
    if (frame.kind != test::Frame::Kind::Text) break;
    const auto id = call_id_of(frame.data);
    if (!id || *id >= total) continue;
    const auto now = Clock::now();
    ++answered;
    if (*id >= kWarmUp) {
      run->round_trips_us.push_back(std::chrono::duration<double, std::micro>(now - sent[*id]).count());
    }
    if (answered == kWarmUp) started = now;
    if (next < total) {
      sent[next] = Clock::now();
      co_await connection.send_text(request(next));
      ++next;
    }
  }
  run->seconds = std::chrono::duration<double>(Clock::now() - started).count();
}

/// A bare WebSocket client that sends every text frame back.
asio::awaitable<void> echo_client(std::shared_ptr<agent::RelaySocket> socket) {
  for (;;) {
    auto frame = co_await socket->read();
    if (!frame) co_return;
    auto written = co_await socket->write_text(std::move(frame->data));
    if (!written) co_return;
  }
}

Run run_echo(common::Runtime& runtime, std::size_t calls, std::size_t in_flight) {
  TestRelay relay;
  auto run = std::make_shared<Run>();
  run->calls = calls;
  std::promise<void> done;
  auto finished = done.get_future();
  relay.add_script([run, in_flight, &done](RelayConnection& connection) -> asio::awaitable<void> {
    co_await drive(connection, in_flight, run);
    done.set_value();
  });
  auto strand = agent::new_strand(runtime.executor());
  auto connected = asio::co_spawn(strand,
                                  agent::RelaySocket::connect(strand, {false, "127.0.0.1", relay.port(), "/link"}, {},
                                                              std::chrono::seconds(5)),
                                  asio::use_future)
                       .get();
  if (!connected) {
    std::fprintf(stderr, "echo client: %s\n", connected.error().text().c_str());
    std::exit(1);
  }
  auto socket = *connected;
  asio::co_spawn(strand, echo_client(socket), asio::detached);
  finished.wait();
  asio::post(strand, [socket] { socket->abort(); });
  return *run;
}

Run run_link(common::Runtime& runtime, std::size_t calls, std::size_t in_flight) {
  TestRelay relay;
  auto run = std::make_shared<Run>();
  run->calls = calls;
  std::promise<void> done;
  auto finished = done.get_future();
  relay.add_script([run, in_flight, &done](RelayConnection& connection) -> asio::awaitable<void> {
    co_await TestRelay::handshake(connection);
    co_await drive(connection, in_flight, run);
    done.set_value();
    co_await connection.receive(std::chrono::seconds(10));
  });

  auto registry = std::make_shared<tools::ToolRegistry>();
  tools::quorvel_status_definition(*registry);
  auto approvals = std::make_shared<agent::Approvals>(nullptr);
  tools::ToolContext context;
  context.policy = std::make_shared<const tools::PolicySnapshot>(
      tools::PolicySnapshot{{"/home/user/Documents"}, policy::PermissionProfile::Developer});
  context.approver = approvals;
  auto key = agent::DeviceKey::generate();
  agent::LinkConfig config{.relay = *common::Url::parse(relay.base_url()),
                           .device_id = "d-bench",
                           .device_key = key->key,
                           .registry = registry,
                           .tools = tools::describe(*registry),
                           .approvals = approvals,
                           .context = context,
                           .timings = {},
                           .trust = {},
                           .random_byte = {}};

  auto [status, statuses] = agent::LinkStatusChannel::channel(agent::LinkStatus::connecting());
  auto [shutdown, stop] = agent::ShutdownChannel::channel(false);
  auto link = asio::co_spawn(runtime.context(), agent::run_link(std::move(config), std::move(status), std::move(stop)),
                             asio::use_future);
  finished.wait();
  static_cast<void>(shutdown.send(true));
  link.wait();
  return *run;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t calls = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  const std::size_t rounds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5;
  // The program logs every call at the default level: so does the benchmark.
  char log_path[] = "/tmp/quorvel-link-bench-XXXXXX";
  const int log_fd = ::mkstemp(log_path);
  ::unlink(log_path);
  if (log_fd < 0 || !common::log::init(log_fd, common::log::Filter(common::log::Level::Info))) {
    std::fprintf(stderr, "cannot open the log file\n");
    return 1;
  }
  // For profiling one side alone: QUORVEL_BENCH_ONLY=echo or link (nothing is printed then).
  const std::string only = std::getenv("QUORVEL_BENCH_ONLY") ? std::getenv("QUORVEL_BENCH_ONLY") : "";
  const char* threads = std::getenv("QUORVEL_BENCH_THREADS");
  // QUORVEL_BENCH_IN_FLIGHT=1 or 8 runs that level alone.
  const char* in_flight_only = std::getenv("QUORVEL_BENCH_IN_FLIGHT");
  const std::size_t only_in_flight = in_flight_only ? std::strtoull(in_flight_only, nullptr, 10) : 0;
  common::Runtime runtime(threads ? std::strtoull(threads, nullptr, 10) : common::Runtime::kWorkers);

  std::printf("%zu rounds of %zu calls each, echo and link taking turns\n", rounds, calls);
  std::printf("%-6s %9s %10s %9s %9s %10s %10s\n", "", "in flight", "calls/s", "p50 us", "p99 us", "p50 ratio",
              "round med");
  for (const std::size_t in_flight : {std::size_t{1}, std::size_t{8}}) {
    if (only_in_flight != 0 && only_in_flight != in_flight) continue;
    std::vector<double> echo_all, link_all, ratios;
    double echo_seconds = 0, link_seconds = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
      const Run echo = only == "link" ? Run{} : run_echo(runtime, calls, in_flight);
      const Run link = only == "echo" ? Run{} : run_link(runtime, calls, in_flight);
      if (echo.round_trips_us.empty() || link.round_trips_us.empty()) continue;
      ratios.push_back(percentile(link.round_trips_us, 0.5) / percentile(echo.round_trips_us, 0.5));
      echo_all.insert(echo_all.end(), echo.round_trips_us.begin(), echo.round_trips_us.end());
      link_all.insert(link_all.end(), link.round_trips_us.begin(), link.round_trips_us.end());
      echo_seconds += echo.seconds;
      link_seconds += link.seconds;
    }
    if (echo_all.empty() || link_all.empty()) continue;
    const double echo_p50 = percentile(echo_all, 0.50);
    const double link_p50 = percentile(link_all, 0.50);
    std::printf("%-6s %9zu %10.0f %9.1f %9.1f\n", "echo", in_flight,
                static_cast<double>(echo_all.size()) / echo_seconds, echo_p50, percentile(echo_all, 0.99));
    std::printf("%-6s %9zu %10.0f %9.1f %9.1f %10.2f %10.2f\n", "link", in_flight,
                static_cast<double>(link_all.size()) / link_seconds, link_p50, percentile(link_all, 0.99),
                link_p50 / echo_p50, percentile(ratios, 0.5));
  }
  return 0;
}
