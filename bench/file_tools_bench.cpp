// fs_read and fs_edit on a 16 MiB text file against the standard tools, in the same run: each
// round reads the file with fs_read (default window: numbering the first 2000 lines and counting
// all of them) and runs `wc -l` on it, then changes one line in the middle with fs_edit (read,
// edit, diff, checkpoint, atomic write with fsync) and runs `diff -u` on the two versions. Prints
// the median of each and the ratios; the goal of each tool is at most 2 times its standard tool.
// The file was just written, so every round reads it from the page cache.
//
// file_tools_bench [ROUNDS] [FOLDER]   (defaults: 15, $TMPDIR or /tmp)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/runtime.hpp"
#include "tools/fs/checkpoint.hpp"
#include "tools/fs/edit.hpp"
#include "tools/fs/read.hpp"
#include "tools/tool.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvel::tools::json;

constexpr std::size_t kFileBytes = 16 * 1024 * 1024;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void write_file(const stdfs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Runs a program with its output to /dev/null; returns the wall time, or -1 when it failed.
double run_program(std::vector<std::string> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double elapsed = ms_since(start);
  // diff exits 1 when the files differ.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const char* tmp = std::getenv("TMPDIR");
  std::string folder_text = (argc > 2 ? std::string(argv[2]) : std::string(tmp ? tmp : "/tmp")) + "/qv-bench-XXXXXX";
  if (::mkdtemp(folder_text.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const stdfs::path folder = stdfs::canonical(folder_text);
  struct Cleanup {
    stdfs::path folder;
    ~Cleanup() {
      std::error_code ignored;
      stdfs::remove_all(folder, ignored);
    }
  } cleanup{folder};

  // Lines like source code: about 60 bytes each, just under 16 MiB in all.
  std::string original;
  original.reserve(kFileBytes);
  std::vector<std::size_t> starts;
  for (int i = 0;; ++i) {
    std::string line = "    value_" + std::to_string(i) + " = compute(value_" + std::to_string(i / 2) +
                       ", \"some text\"); // line " + std::to_string(i) + "\n";
    if (original.size() + line.size() > kFileBytes) break;
    starts.push_back(original.size());
    original += line;
  }
  const std::size_t middle = starts.size() / 2;
  const std::string old_line = original.substr(starts[middle], starts[middle + 1] - starts[middle] - 1);
  const std::string new_line = "    replaced = the_middle_line();";
  std::string edited = original;
  edited.replace(starts[middle], old_line.size(), new_line);

  const stdfs::path file = folder / "big.txt";
  const stdfs::path before = folder / "before.txt";
  const stdfs::path after = folder / "after.txt";
  write_file(file, original);
  write_file(before, original);
  write_file(after, edited);

  quorvel::common::Runtime runtime;
  quorvel::tools::ToolContext context;
  context.policy = std::make_shared<const quorvel::tools::PolicySnapshot>(
      quorvel::tools::PolicySnapshot{{folder}, quorvel::tools::PermissionProfile::Developer});

  std::vector<double> read_ms, wc_ms, edit_ms, dry_ms, diff_ms;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto read = runtime.block_on(quorvel::tools::fs::fs_read_call(context, json{{"path", file.string()}}));
    read_ms.push_back(ms_since(start));
    if (!read || read->text.find(" Continue with offset=") == std::string::npos) {
      std::fprintf(stderr, "fs_read failed: %s\n", read ? "unexpected reply" : read.error().text().c_str());
      return 1;
    }
    wc_ms.push_back(run_program({"wc", "-l", file.string()}));

    const json edits = json::array({json{{"old_text", old_line}, {"new_text", new_line}}});
    context.checkpoints = std::make_shared<quorvel::tools::fs::CheckpointStore>();
    start = Clock::now();
    auto dry = runtime.block_on(
        quorvel::tools::fs::fs_edit_call(context, json{{"path", file.string()}, {"edits", edits}, {"dry_run", true}}));
    dry_ms.push_back(ms_since(start));
    start = Clock::now();
    auto edit =
        runtime.block_on(quorvel::tools::fs::fs_edit_call(context, json{{"path", file.string()}, {"edits", edits}}));
    edit_ms.push_back(ms_since(start));
    if (!dry || !edit || !edit->text.ends_with("[Applied.]")) {
      std::fprintf(stderr, "fs_edit failed: %s\n", edit ? "unexpected reply" : edit.error().text().c_str());
      return 1;
    }
    diff_ms.push_back(run_program({"diff", "-u", before.string(), after.string()}));
    write_file(file, original);  // back to the first version for the next round
  }

  if (std::min(*std::min_element(wc_ms.begin(), wc_ms.end()), *std::min_element(diff_ms.begin(), diff_ms.end())) < 0) {
    std::fprintf(stderr, "wc or diff could not run\n");
    return 1;
  }
  const double read = median(read_ms), wc = median(wc_ms);
  const double edit = median(edit_ms), dry = median(dry_ms), diff = median(diff_ms);
  std::printf("file: %zu bytes, %zu lines, %d rounds (medians)\n", original.size(), starts.size(), rounds);
  std::printf("fs_read            %8.2f ms   wc -l    %8.2f ms   ratio %5.2f  (goal <= 2.00)\n", read, wc, read / wc);
  std::printf("fs_edit            %8.2f ms   diff -u  %8.2f ms   ratio %5.2f  (goal <= 2.00)\n", edit, diff,
              edit / diff);
  std::printf("fs_edit (dry run)  %8.2f ms   diff -u  %8.2f ms   ratio %5.2f\n", dry, diff, dry / diff);
  return 0;
}
