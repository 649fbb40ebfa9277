// The command policy against `dash -n` (the shell reading the same line without running it), in
// the same run: for each shape of line, `classify_command` on a 100 kB and a 1 MB line, and
// `dash -n` on the same lines written to a file. Prints the CPU time of the fastest round of each
// (the policy's own, dash's user and system time), the policy's
// growth from 100 kB to 1 MB (at most 12x keeps it linear) and its ratio to dash at 1 MB (at most 2x).
//
// policy_bench [ROUNDS]   (default 7)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "policy/command_policy.hpp"

extern char** environ;

namespace {

struct Shape {
  const char* name;
  std::string head;
  std::string piece;
  std::string tail;
};

/// The shapes: the first-round ones, then one for each class of line the policy now reads as a
/// POSIX shell or PowerShell does.
std::vector<Shape> shapes() {
  return {
      {"plain words", "cat", " word", ""},
      {"blanks then redirections", "ls;", " ", ""},  // filled specially below
      {"many segments", "ls", "; cat a | sort && wc", ""},
      {"deep quoting", "echo", " \"a'b'c\" 'd\"e\"f' a\\\"b", ""},
      {"assignments and redirections", "", "A=/x/cat <in 2>/dev/null ", "cat"},
      {"escaped names", "", "r\\m 'r'm r\"\"m ", ""},
      {"paths", "cat", " ./x/cat tools/grep /usr/bin/cat", ""},
      {"comments", "", "ls # it's a comment\n", "ls"},
      {"here-document", "cat <<EOF\n", "it's a line with $HOME\n", "EOF\nls"},
      {"line continuations", "echo", " a \\\n", "b"},
      {"git branch options", "git branch -v", " -l --list", ""},
      {"package runner", "npm exec", " x", ""},
      {"PowerShell quoting", "echo", " 'a (b) $env:X'", ""},
      {"date arguments", "date -u -d @0", " +%F", ""},
  };
}

std::string make_line(const Shape& shape, std::size_t size) {
  std::string line = shape.head;
  if (std::string(shape.name) == "blanks then redirections") {
    // A segment that starts with many blanks and then holds many 2>&1.
    line.append(size / 2, ' ');
    line += "ls";
    while (line.size() < size) line += " 2>&1";
    return line;
  }
  while (line.size() + shape.tail.size() < size) line += shape.piece;
  line += shape.tail;
  return line;
}

/// The fastest of the rounds: on a shared machine the other rounds measure the neighbours.
double fastest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

/// CPU time rather than wall time: on a shared machine the wall clock also counts the time the
/// neighbours' jobs hold the cores.
double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
}

double time_policy(const std::string& line, int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const double start = cpu_seconds();
    const auto verdict = quorvel::policy::classify_command(line);
    times.push_back(cpu_seconds() - start);
    if (verdict.reason.empty()) std::abort();
  }
  return fastest(times);
}

/// `dash -n FILE`, output discarded; -1 when dash cannot run.
double time_dash(const std::string& path, int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("dash"), const_cast<char*>("-n"), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, "/bin/dash", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    times.push_back(seconds(usage.ru_utime) + seconds(usage.ru_stime));
  }
  return fastest(times);
}

bool write_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char folder[] = "/tmp/quorvel-policy-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::string file = std::string(folder) + "/line.sh";

  std::printf("%-30s %10s %10s %7s %10s %10s %8s\n", "shape", "100kB ms", "1MB ms", "growth", "dash 100kB", "dash 1MB",
              "vs dash");
  bool ok = true;
  for (const Shape& shape : shapes()) {
    double policy[2] = {0, 0};
    double dash[2] = {0, 0};
    const std::size_t sizes[2] = {100 * 1000, 1000 * 1000};
    for (int i = 0; i < 2; ++i) {
      const std::string line = make_line(shape, sizes[i]);
      policy[i] = time_policy(line, rounds);
      dash[i] = write_file(file, line) ? time_dash(file, rounds) : -1;
    }
    const double growth = policy[1] / policy[0];
    const double versus = dash[1] > 0 ? policy[1] / dash[1] : 0;
    const bool within = growth <= 12 && dash[1] > 0 && versus <= 2;
    ok = ok && within;
    std::printf("%-30s %10.3f %10.3f %6.1fx %10.3f %10.3f %7.2fx%s\n", shape.name, policy[0] * 1e3, policy[1] * 1e3,
                growth, dash[0] * 1e3, dash[1] * 1e3, versus, within ? "" : "  over the goal");
  }
  ::unlink(file.c_str());
  ::rmdir(folder);
  std::printf("goals (1 MB at most 12x 100 kB, at most 2x dash -n): %s\n", ok ? "met" : "NOT met");
  return ok ? 0 : 1;
}
