#pragma once
// Calls the git tools the way the link does, on real repositories in a temporary workspace, with
// git's own configuration isolated (HOME, XDG, no system file, a ceiling above the workspace),
// and a fake git that records what it was given.
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/containment.hpp"
#include "common/runtime.hpp"
#include "support/recording_approver.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::git::testing_support {

namespace stdfs = std::filesystem;

inline std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class GitToolTest : public ::testing::Test {
 public:
  GitToolTest()
      : home_("HOME", (scratch / "home").string()),
        xdg_("XDG_CONFIG_HOME", (scratch / "home/.config").string()),
        data_("XDG_DATA_HOME", (scratch / "home/.local/share").string()),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
        ceiling_("GIT_CEILING_DIRECTORIES", scratch.path().string()),
        author_("GIT_AUTHOR_NAME", "Quorvel Test"),
        author_email_("GIT_AUTHOR_EMAIL", "test@example.invalid"),
        committer_("GIT_COMMITTER_NAME", "Quorvel Test"),
        committer_email_("GIT_COMMITTER_EMAIL", "test@example.invalid"),
        date_("GIT_AUTHOR_DATE", "2024-05-01T12:00:00Z"),
        committer_date_("GIT_COMMITTER_DATE", "2024-05-01T12:00:00Z") {
    scratch.dir("home/.config");
    repo = scratch.dir("work");
    context = make_context(PermissionProfile::Developer);
  }

  ToolContext make_context(PermissionProfile profile) { return test::make_tool_context(profile, {repo}, approver); }

  ToolCallResult call(const ToolHandler& handler, json arguments) {
    return call_with(context, handler, std::move(arguments));
  }
  ToolCallResult call_with(const ToolContext& ctx, const ToolHandler& handler, json arguments) {
    return runtime.block_on(handler(ctx, std::move(arguments)));
  }

  /// The reply's text, or the error's text after "error: ".
  static std::string text(const ToolCallResult& result) {
    return result ? result->text : "error: " + result.error().text();
  }

  /// Runs real git in `dir` (the workspace repository by default); fails the test on a non-zero exit.
  void git(const std::string& args, const stdfs::path& dir = {}) {
    const std::string command = "git -C '" + (dir.empty() ? repo : dir).string() + "' " + args + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  }

  /// A repository at `repo` with one commit of `a.txt` on branch main.
  void init_repo() {
    git("init -q -b main");
    scratch.file("work/a.txt", "one\n");
    git("add a.txt");
    git("commit -q -m first");
  }

  test::TempDir scratch;
  stdfs::path repo;
  ScopedEnv home_, xdg_, data_, nosystem_, ceiling_, author_, author_email_, committer_, committer_email_, date_,
      committer_date_;
  common::Runtime runtime{2};
  std::shared_ptr<test::RecordingApprover> approver =
      std::make_shared<test::RecordingApprover>(ApprovalOutcome::Approved);
  ToolContext context;
};

/// A fake git first on PATH. Each run records its arguments (NUL-separated), the variables the
/// runner sets (and the QUORVEL_SCRUB_ ones a test sets) and its standard input as `record/N.argv`,
/// `N.env`, `N.stdin`; then the look for the repository's places answers that work tree and git
/// folders are the folder itself, the configuration look answers with no keys and any other run
/// goes on with `script` (shell text; "$3" is the subcommand after "-C dir"). It records outside
/// the workspace, which no kernel domain allows, so while it stands the runs go without one (as on
/// a kernel without Landlock and seccomp): what it checks is the command lines, not the domain.
class FakeGit {
 public:
  FakeGit(const test::TempDir& scratch, const std::string& script)
      : bin_(scratch.dir("fake-bin")), record_(scratch.dir("record")), path_("PATH", bin_.string() + ":" + old_path()) {
    const std::string r = record_.string();
    const std::string body =
        "#!/bin/sh\n"
        "n=$(ls '" +
        r +
        "' | grep -c argv)\n"
        "printf '%s\\0' \"$@\" > '" +
        r +
        "'/$n.argv\n"
        "env | grep -E '^(NO_COLOR|CARGO_TERM_COLOR|QUORVEL_SCRUB_[A-Za-z_]+|GIT_(TERMINAL_PROMPT|PAGER|"
        "OPTIONAL_LOCKS|CONFIG_(COUNT|KEY_[0-9]+|VALUE_[0-9]+)))=' | sort > '" +
        r +
        "'/$n.env\n"
        "cat > '" +
        r +
        "'/$n.stdin\n"
        "[ \"$3\" = rev-parse ] && { printf '%s\\n' \"$2\" \"$2\" \"$2\"; exit 0; }\n"
        "[ \"$3\" = config ] && exit 0\n" +
        script + "\n";
    scratch.file("fake-bin/git", body);
    stdfs::permissions(bin_ / "git", stdfs::perms::owner_all);
  }

  /// The arguments of every run but the two looks, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> result;
    for (int i = 0;; ++i) {
      const auto file = record_ / (std::to_string(i) + ".argv");
      if (!stdfs::exists(file)) break;
      auto args = split(read_text(file));
      if (args.size() > 2 && (args[2] == "config" || args[2] == "rev-parse")) continue;
      result.push_back(std::move(args));
    }
    return result;
  }
  /// The variables and standard input of run `n` (counting the looks).
  std::string env(int n) const { return read_text(record_ / (std::to_string(n) + ".env")); }
  std::string stdin_text(int n) const { return read_text(record_ / (std::to_string(n) + ".stdin")); }
  std::size_t runs() const {
    std::size_t count = 0;
    while (stdfs::exists(record_ / (std::to_string(count) + ".argv"))) ++count;
    return count;
  }

 private:
  static std::vector<std::string> split(const std::string& raw) {
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(raw.substr(start, end - start));
    }
    return args;
  }
  static std::string old_path() {
    const char* path = ::getenv("PATH");
    return path ? path : "/usr/bin:/bin";
  }
  struct WithoutKernelLayers {
    WithoutKernelLayers() {
      const platform::KernelLayers none{0, false};
      platform::set_kernel_layers_for_testing(&none);
    }
    ~WithoutKernelLayers() { platform::set_kernel_layers_for_testing(nullptr); }
    WithoutKernelLayers(const WithoutKernelLayers&) = delete;
    WithoutKernelLayers& operator=(const WithoutKernelLayers&) = delete;
  };
  WithoutKernelLayers layers_;
  stdfs::path bin_;
  stdfs::path record_;
  ScopedEnv path_;
};

/// A version-4 index of `count` gitlinks, as a planted repository could hold: the first named
/// `first` bytes of 'a', each later one dropping `strip` bytes of the name before it and adding
/// max(strip, 1) bytes of 'b' (so `strip` 0 makes every name one byte longer than the last).
inline std::string planted_v4_index(std::size_t count, std::size_t first, std::size_t strip) {
  const auto be32 = [](std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
  };
  std::string index = "DIRC";
  be32(index, 4);
  be32(index, static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    std::string entry(40 + 20 + 2, '\0');
    entry[24] = '\0';  // mode 0160000, big-endian at offset 24
    entry[25] = '\0';
    entry[26] = static_cast<char>(0xE0);
    entry[27] = '\0';
    index += entry;
    const std::size_t cut = i == 0 ? 0 : strip;
    index.push_back(static_cast<char>(cut));  // a varint below 128 is its own byte
    index += i == 0 ? std::string(first, 'a') : std::string(std::max<std::size_t>(strip, 1), 'b');
    index.push_back('\0');
  }
  index += std::string(20, '\0');  // the checksum, which the reader leaves to git
  return index;
}

}  // namespace quorvel::tools::git::testing_support
