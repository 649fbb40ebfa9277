// http_request against curl's own transfer, in the same run: a loopback server sends a 256 MiB
// binary body; each round fetches it once through the tool (8 MiB kept, the rest counted and
// dropped) and once with `curl -s -o /dev/null -w '%{time_total}'`. Prints the median of each and
// their ratio; the goal is a ratio of at most 1.20.
//
// http_request_bench [ROUNDS]   (default 7)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.hpp"
#include "tools/http_request.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// 256 MiB, that is 268,435,456 bytes, sent as 256 writes of the 1 MiB chunk.
constexpr std::uint64_t kBodyBytes = 256ull << 20;

// Answers every connection with the same large binary response, written from one buffer.
bool send_all(int fd, const char* data, std::size_t size) {
  // Loops because send may write fewer bytes than asked; MSG_NOSIGNAL makes a peer that hung up
  // return an error instead of raising SIGPIPE.
  while (size > 0) {
    const ssize_t wrote = ::send(fd, data, size, MSG_NOSIGNAL);
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

class BulkServer {
 public:
  // One 1 MiB buffer of a single repeated byte, reused for every chunk of every body.
  BulkServer() : chunk_(1 << 20, '\x5a') {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port stays 0, so the kernel picks a free loopback port; getsockname reads it back into
    // port_.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, after listener_ and port_ are set, since serve uses the listener.
    thread_ = std::thread([this] { serve(); });
  }
  ~BulkServer() {
    // serve sees the flag within one 100 ms poll timeout; joining before close keeps the thread
    // from polling a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big.bin"; }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      // The timeout bounds how long stop_ goes unchecked while idle; a body already being sent is
      // not cut short.
      if (::poll(&waiting, 1, 100) != 1) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      // Read the request head, then answer.
      std::string head;
      char buffer[4096];
      // Reads until the blank line that ends the request head; on end of file or error it stops
      // and answers anyway.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(kBodyBytes) +
          "\r\nConnection: close\r\n\r\n";
      bool ok = send_all(connection, answer.data(), answer.size());
      // kBodyBytes is a whole number of chunks, so sent steps 0, 1 MiB, ... and stops at exactly
      // 256 MiB; a failed send ends the body early.
      for (std::uint64_t sent = 0; ok && sent < kBodyBytes; sent += chunk_.size()) {
        ok = send_all(connection, chunk_.data(), chunk_.size());
      }
      ::close(connection);
    }
  }

  std::string chunk_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor's thread writes it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double curl_once(const std::string& url) {
  // curl reports its own transfer time, so its process startup is not counted.
  const std::string command = "curl -s -o /dev/null -w '%{time_total}' '" + url + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char out[64] = {};
  // At most 63 bytes into a zeroed buffer, so strtod always sees a terminated string.
  const std::size_t got = std::fread(out, 1, sizeof out - 1, pipe);
  const int status = ::pclose(pipe);
  // A nonzero exit or no output gives -1, which main treats as failure.
  if (status != 0 || got == 0) return -1;
  return std::strtod(out, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  BulkServer server;
  const std::string url = server.url();
  quorvel::common::Runtime runtime(4);
  quorvel::tools::ToolContext ctx;
  ctx.policy = std::make_shared<const quorvel::tools::PolicySnapshot>(
      quorvel::tools::PolicySnapshot{{}, quorvel::policy::PermissionProfile::ReadOnly});

  std::vector<double> tool_times, curl_times;
  // The reply must name the full size, e.g. "[binary body, 268435456 bytes]".
  const std::string expected = "[binary body, " + std::to_string(kBodyBytes) + " bytes]";
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    auto result = runtime.block_on(quorvel::tools::http_request_call(ctx, {{"url", url}}));
    tool_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    // Checked after the time is taken, so checking the reply is not counted.
    if (!result || result->text.find(expected) == std::string::npos) {
      std::fprintf(stderr, "http_request failed: %s\n", result ? result->text.c_str() : result.error().text().c_str());
      return 1;
    }
    // Runs after the tool's fetch in the same round; the server answers one connection at a time.
    const double curl = curl_once(url);
    if (curl < 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    curl_times.push_back(curl);
  }
  const double tool = median(tool_times);
  const double curl = median(curl_times);
  std::printf("http_request GET of %llu MiB (8 MiB kept): median %.3f s over %d rounds\n",
              static_cast<unsigned long long>(kBodyBytes >> 20), tool, rounds);
  std::printf("curl -s -o /dev/null:                 median %.3f s\n", curl);
  std::printf("ratio http_request/curl: %.2f (goal <= 1.20)\n", tool / curl);
  return 0;
}
