#include "tools/workspace_overview.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <set>

#include "common/utf.hpp"
#include "tools/args.hpp"
#include "tools/authorize.hpp"
#include "tools/fs/steps.hpp"
#include "tools/fs/walk.hpp"
#include "tools/fs/whole_file.hpp"
#include "tools/git/location.hpp"
#include "tools/git/repository_look.hpp"
#include "tools/git/runner.hpp"
#include "tools/output_limits.hpp"
#include "tools/run_blocking.hpp"

namespace quorvel::tools {
namespace workspace {
namespace {

struct Args {
  std::optional<std::string> path;
};

}  // namespace
}  // namespace workspace

template <>
struct RecordSpec<workspace::Args> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() {
    return std::make_tuple(
        field("path", &workspace::Args::path, "Project directory. Defaults to the first workspace root.")
            .with_default());
  }
};

namespace workspace {
namespace {

/// A build system known by its marker files alone.
struct ProjectKind {
  std::string_view name;
  std::span<const std::string_view> markers;
  std::span<const std::pair<std::string_view, std::string_view>> commands;  // label, command line
};

struct SuggestedCommand {
  std::string kind;
  std::string command;
};

struct DetectedStack {
  std::string name;
  std::string marker;
  std::vector<SuggestedCommand> commands;
};

constexpr std::string_view kName = "workspace_overview";
constexpr std::string_view kTitle = "Project overview";
constexpr std::string_view kDescription =
    "Get oriented in a project in one call: detected languages and build tools with their build, test and run "
    "commands, package scripts, top-level files, the start of the README and the git branch and changes.";

using Command = std::pair<std::string_view, std::string_view>;

constexpr std::array<std::string_view, 1> kCargoMarkers = {"Cargo.toml"};
constexpr std::array<Command, 4> kCargoCommands = {Command{"build", "cargo build"}, Command{"test", "cargo test"},
                                                   Command{"lint", "cargo clippy --all-targets"},
                                                   Command{"format", "cargo fmt"}};
constexpr std::array<std::string_view, 1> kGoMarkers = {"go.mod"};
constexpr std::array<Command, 3> kGoCommands = {Command{"build", "go build ./..."}, Command{"test", "go test ./..."},
                                                Command{"lint", "go vet ./..."}};
constexpr std::array<std::string_view, 1> kMavenMarkers = {"pom.xml"};
constexpr std::array<Command, 2> kMavenCommands = {Command{"build", "mvn package"}, Command{"test", "mvn test"}};
constexpr std::array<std::string_view, 1> kMakeMarkers = {"Makefile"};
constexpr std::array<Command, 1> kMakeCommands = {Command{"build", "make"}};
constexpr std::array<std::string_view, 3> kDockerMarkers = {"Dockerfile", "compose.yaml", "docker-compose.yml"};
constexpr std::array<Command, 1> kDockerCommands = {Command{"build", "docker build ."}};

const std::array<ProjectKind, 5> kKinds = {
    ProjectKind{"Rust (Cargo)", kCargoMarkers, kCargoCommands}, ProjectKind{"Go", kGoMarkers, kGoCommands},
    ProjectKind{"Java (Maven)", kMavenMarkers, kMavenCommands}, ProjectKind{"Make", kMakeMarkers, kMakeCommands},
    ProjectKind{"Docker", kDockerMarkers, kDockerCommands},
};

constexpr std::array<std::string_view, 1> kPackageJson = {"package.json"};
constexpr std::array<Command, 4> kJsLockFiles = {Command{"pnpm-lock.yaml", "pnpm"}, Command{"yarn.lock", "yarn"},
                                                 Command{"bun.lockb", "bun"}, Command{"bun.lock", "bun"}};
constexpr std::array<std::string_view, 3> kPythonMarkers = {"pyproject.toml", "requirements.txt", "setup.py"};
constexpr std::array<Command, 2> kPythonLockFiles = {Command{"uv.lock", "uv sync"},
                                                     Command{"poetry.lock", "poetry install"}};
constexpr std::array<std::string_view, 2> kGradleMarkers = {"build.gradle", "build.gradle.kts"};
constexpr std::array<std::string_view, 2> kGradleWrappers = {"gradlew", "gradlew.bat"};
constexpr std::array<std::string_view, 5> kReadmeNames = {"README.md", "README.rst", "README.txt", "README",
                                                          "readme.md"};

std::atomic<std::int64_t> g_summary_limit_ms{0};

bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// What the scan may read: whole files up to `limit` bytes, and through a symbolic link only
// what the policy lets be read without asking.
struct ReadRules {
  std::uint64_t limit;
  const PolicySnapshot& policy;
};

// A README or package.json as UTF-8 text; none when it cannot be read or is not UTF-8. A name
// that is a symbolic link is read at its resolved target, and only when that target lies inside
// a workspace root (or the profile reads anywhere unasked): fs_read would ask before reading
// anything else, so the scan leaves it out as it leaves out an unreadable file. A link loop
// does not resolve and is left out too.
std::optional<std::string> read_text_file(const std::filesystem::path& file, const ReadRules& rules) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
  std::filesystem::path target = file;
  if (S_ISLNK(info.st_mode)) {
    auto resolved = policy::resolve_path(rules.policy.roots, file.native());
    if (!resolved || !allowed_without_asking(rules.policy.profile, Risk::Read, !resolved->inside_workspace)) {
      return std::nullopt;
    }
    target = std::move(resolved->path);
  }
  auto text = fs::read_whole_file(target, rules.limit);
  if (!text || !common::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Lines split at LF, one CR before each LF removed; a last piece counts only when not empty.
std::vector<std::string_view> split_lines(std::string_view text, std::size_t max_lines) {
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < max_lines) {
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(newline + 1);
  }
  return lines;
}

// The keys of package.json's top-level "scripts" object, read without building the document
// (so neither its size nor its nesting costs more than one pass). Later duplicates of "scripts"
// replace earlier ones, as a JSON object would. None when the file does not parse or "scripts"
// is missing or not an object.
class ScriptKeys final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::set<std::string>> keys() const {
    if (!scripts_) return std::nullopt;
    return scripts_;
  }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    if (depth_ == 1 && at_scripts_) {
      scripts_.emplace();
      in_scripts_ = true;
    }
    at_scripts_ = false;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 1) in_scripts_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    value();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) at_scripts_ = name == "scripts";
    if (depth_ == 2 && in_scripts_) scripts_->insert(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed_ = true;
    return false;
  }
  bool usable() const { return !failed_ && top_is_object_; }

 private:
  // A value that is not an object: "scripts" given as one is no scripts object.
  bool value() {
    if (depth_ == 1 && at_scripts_) scripts_.reset();
    at_scripts_ = false;
    return true;
  }

  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  bool at_scripts_ = false;
  bool in_scripts_ = false;
  bool failed_ = false;
  std::optional<std::set<std::string>> scripts_;
};

std::optional<std::set<std::string>> package_scripts(const std::filesystem::path& file, const ReadRules& rules) {
  // Not a regular file, too large or unreadable: the same as a file that cannot be read.
  auto text = read_text_file(file, rules);
  if (!text) return std::nullopt;
  ScriptKeys reader;
  const bool parsed = nlohmann::json::sax_parse(*text, &reader, nlohmann::json::input_format_t::json, true, false);
  if (!parsed || !reader.usable()) return std::nullopt;
  return reader.keys();
}

std::optional<DetectedStack> javascript(const std::filesystem::path& root, const ReadRules& rules) {
  if (!find_marker(root, kPackageJson)) return std::nullopt;
  std::string_view manager = "npm";
  for (const auto& [lock_file, name] : kJsLockFiles) {
    if (path_exists(root / lock_file)) {
      manager = name;
      break;
    }
  }
  DetectedStack stack{"JavaScript / TypeScript", "package.json", {}};
  stack.commands.push_back({"install", fmt::format("{} install", manager)});
  if (auto scripts = package_scripts(root / "package.json", rules)) {
    for (const auto& script : *scripts) stack.commands.push_back({"script", fmt::format("{} run {}", manager, script)});
  }
  return stack;
}

std::optional<DetectedStack> python(const std::filesystem::path& root) {
  auto marker = find_marker(root, kPythonMarkers);
  if (!marker) return std::nullopt;
  std::string_view install = "pip install -r requirements.txt";
  for (const auto& [lock_file, command] : kPythonLockFiles) {
    if (path_exists(root / lock_file)) {
      install = command;
      break;
    }
  }
  return DetectedStack{"Python", *marker, {{"install", std::string(install)}, {"test", "python -m pytest"}}};
}

bool is_dotnet_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;  // ".sln" has no extension
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == "sln" || extension == "csproj";
}

std::optional<DetectedStack> dotnet(const std::filesystem::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* folder = ::fdopendir(fd);
  if (folder == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(folder)) {
    if (is_dotnet_name(entry->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(folder);
  if (!found) return std::nullopt;
  DetectedStack stack{".NET", "*.sln / *.csproj", {}};
  for (std::string_view label : {"build", "test", "run"}) {
    stack.commands.push_back({std::string(label), fmt::format("dotnet {}", label)});
  }
  return stack;
}

std::optional<DetectedStack> gradle(const std::filesystem::path& root) {
  auto marker = find_marker(root, kGradleMarkers);
  if (!marker) return std::nullopt;
  const std::string_view launcher = find_marker(root, kGradleWrappers) ? "./gradlew" : "gradle";
  return DetectedStack{
      "Gradle", *marker, {{"build", fmt::format("{} build", launcher)}, {"test", fmt::format("{} test", launcher)}}};
}

std::vector<DetectedStack> detect_stacks(const std::filesystem::path& root, const ReadRules& rules) {
  std::vector<DetectedStack> stacks;
  for (const ProjectKind& kind : kKinds) {
    auto marker = find_marker(root, kind.markers);
    if (!marker) continue;
    DetectedStack stack{std::string(kind.name), *marker, {}};
    for (const auto& [label, command] : kind.commands)
      stack.commands.push_back({std::string(label), std::string(command)});
    stacks.push_back(std::move(stack));
  }
  if (auto stack = javascript(root, rules)) stacks.push_back(std::move(*stack));
  if (auto stack = python(root)) stacks.push_back(std::move(*stack));
  if (auto stack = dotnet(root)) stacks.push_back(std::move(*stack));
  if (auto stack = gradle(root)) stacks.push_back(std::move(*stack));
  return stacks;
}

struct TopLevelEntry {
  bool is_dir = false;
  std::string name;
};

// The folder's own entries as the walker admits them (hidden and ignored ones left out),
// folders first, each group by name in byte order.
std::vector<TopLevelEntry> top_level(const std::filesystem::path& root) {
  fs::WalkOptions options;
  options.max_depth = 1;
  fs::Walker walker(root.native(), std::move(options));
  std::vector<TopLevelEntry> entries;
  while (auto item = walker.next()) {
    if (!item->has_value()) continue;
    const fs::WalkEntry& entry = **item;
    if (entry.depth != 1) continue;
    entries.push_back({entry.kind == fs::EntryKind::Directory, common::utf8_lossy(entry.name)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const TopLevelEntry& a, const TopLevelEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  return entries;
}

// The first lines of the first README that is a regular file; none when it cannot be read or
// is not UTF-8 (the later names are then not tried).
std::optional<std::string> readme(const std::filesystem::path& root, const ReadRules& rules) {
  for (std::string_view name : kReadmeNames) {
    const auto file = root / name;
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    auto text = read_text_file(file, rules);
    if (!text) return std::nullopt;
    const auto lines = split_lines(*text, kReadmeLines);
    return fmt::format("{}", fmt::join(lines, "\n"));
  }
  return std::nullopt;
}

std::chrono::milliseconds summary_limit() {
  const auto override_ms = g_summary_limit_ms.load();
  return override_ms > 0 ? std::chrono::milliseconds(override_ms) : std::chrono::milliseconds(kGitSummaryLimit);
}

// The summary's environment: only GIT_OPTIONAL_LOCKS besides the safe configuration.
std::vector<git::EnvEntry> summary_environment() { return {{"GIT_OPTIONAL_LOCKS", "0"}}; }

// Where git finds the repository's work tree and git folders, when they all lie inside the
// workspace or the folder itself. A look that fails or cannot be read cannot clear the repository.
asio::awaitable<std::optional<git::RepositoryPlaces>> repository_within(std::filesystem::path dir,
                                                                        std::vector<std::filesystem::path> roots) {
  git::GitRun run;
  run.dir = dir;
  run.args = git::location_args();
  run.environment = summary_environment();
  run.limit = summary_limit();
  // Where the repository's files lie is what this run finds out: it reads anywhere.
  run.domain = DomainKind::ReadAnywhere;
  auto ran_step = git::spawn_git(std::move(run));
  auto ran = co_await std::move(ran_step);
  if (!ran || ran->code != 0) co_return std::nullopt;
  std::optional<git::RepositoryPlaces> places = git::read_places(ran->output.out);
  if (!places) co_return std::nullopt;
  auto place = [places, dir = std::move(dir), roots = std::move(roots)]() -> Expected<bool, ToolError> {
    return !git::place_repository(places, dir, roots).elsewhere;
  };
  auto placing = run_blocking(std::move(place));
  auto placed = co_await std::move(placing);
  if (!placed.has_value() || !*placed) co_return std::nullopt;
  co_return places;
}

}  // namespace

std::optional<std::string> find_marker(const std::filesystem::path& root, std::span<const std::string_view> markers) {
  for (std::string_view marker : markers) {
    if (path_exists(root / marker)) return std::string(marker);
  }
  return std::nullopt;
}

std::optional<std::string> summarise_short_status(std::string_view output) {
  const auto lines = split_lines(output, std::numeric_limits<std::size_t>::max());
  if (lines.empty()) return std::nullopt;
  std::string_view branch = lines.front();
  while (branch.starts_with("## ")) branch.remove_prefix(3);
  const std::size_t changed = lines.size() - 1;
  if (changed == 0) return fmt::format("{}, clean", branch);
  return fmt::format("{}, {} changed or untracked files", branch, changed);
}

asio::awaitable<std::optional<std::string>> read_git_summary(std::filesystem::path dir,
                                                             std::vector<std::filesystem::path> roots, bool trusted) {
  // The status below reads in the workspace and the folder asked about, nowhere else.
  std::vector<std::filesystem::path> readable = roots;
  readable.push_back(dir);
  if (!trusted) {
    auto within_step = repository_within(dir, roots);
    std::optional<git::RepositoryPlaces> places = co_await std::move(within_step);
    if (!places) co_return std::nullopt;
    // Nobody is asked here: a repository that is not plain gets no git line. The status below
    // takes no optional locks (GIT_OPTIONAL_LOCKS=0), so it writes no index and runs no hook.
    // What lies in the folder asked about counts as inside, as it does for the places.
    roots.push_back(dir);
    git::LookSettings settings{summary_environment(), summary_limit()};
    auto looking =
        git::find_not_plain(dir, std::move(places), git::HookReach::None, std::move(roots), std::move(settings));
    std::optional<std::string> not_plain = co_await std::move(looking);
    if (not_plain) co_return std::nullopt;
  }
  git::GitRun run;
  run.dir = std::move(dir);
  run.args = {"status", "--short", "--branch", "--untracked-files=normal"};
  run.environment = summary_environment();
  run.limit = summary_limit();
  // A reading run: in the workspace's read domain, or as it is where the repository is trusted.
  run.domain = trusted ? DomainKind::None : DomainKind::Read;
  run.roots = std::move(readable);
  auto ran_step = git::spawn_git(std::move(run));
  auto ran = co_await std::move(ran_step);
  if (!ran || ran->code != 0) co_return std::nullopt;
  co_return summarise_short_status(ran->output.out);
}

Overview scan_workspace(const std::filesystem::path& root, const std::string& shown_root,
                        const std::optional<std::string>& git_summary, std::uint64_t max_file_bytes,
                        const PolicySnapshot& policy) {
  const ReadRules rules{max_file_bytes, policy};
  const std::vector<DetectedStack> stacks = detect_stacks(root, rules);
  const std::vector<TopLevelEntry> entries = top_level(root);
  const std::optional<std::string> readme_text = readme(root, rules);

  std::string text = fmt::format("Project: {}", shown_root);
  if (git_summary) text += fmt::format("\nGit: {}", *git_summary);
  for (const auto& stack : stacks) {
    text += fmt::format("\n\n{} ({})", stack.name, stack.marker);
    for (const auto& command : stack.commands) text += fmt::format("\n  {}: {}", command.kind, command.command);
  }
  if (stacks.empty()) text += "\n\nNo known build system detected.";
  text += "\n\nTop level:";
  const std::size_t shown = std::min(entries.size(), kTopLevelShown);
  nlohmann::json top = nlohmann::json::array();
  for (std::size_t i = 0; i < shown; ++i) {
    const std::string name = entries[i].is_dir ? entries[i].name + "/" : entries[i].name;
    text += fmt::format("\n  {}", name);
    top.push_back(name);
  }
  if (entries.size() > shown) text += fmt::format("\n  \u2026 and {} more", entries.size() - shown);
  if (readme_text) text += fmt::format("\n\nREADME (first {} lines):\n{}", kReadmeLines, *readme_text);

  nlohmann::json stack_list = nlohmann::json::array();
  for (const auto& stack : stacks) {
    nlohmann::json commands = nlohmann::json::array();
    for (const auto& command : stack.commands)
      commands.push_back({{"command", command.command}, {"kind", command.kind}});
    stack_list.push_back({{"commands", std::move(commands)}, {"marker", stack.marker}, {"name", stack.name}});
  }
  nlohmann::json structured = nlohmann::json::object();
  structured["root"] = shown_root;
  structured["git"] = git_summary ? nlohmann::json(*git_summary) : nlohmann::json(nullptr);
  structured["stacks"] = std::move(stack_list);
  structured["top_level"] = std::move(top);
  return Overview{std::move(text), std::move(structured)};
}

namespace {

bool is_folder(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

asio::awaitable<ToolCallResult> workspace_overview_call(const ToolContext& ctx, json arguments) {
  auto args = parse_args<Args>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  auto resolved_step = fs::resolve_on_pool(ctx, std::move(args->path));
  auto resolved = co_await std::move(resolved_step);
  if (!resolved) co_return unexpected(std::move(resolved.error()));
  const policy::ResolvedPath root = std::move(*resolved);

  auto allowed_step = authorize(ctx, std::string(kName), "Inspect", root, Risk::Read);

  auto allowed = co_await std::move(allowed_step);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  const std::string shown = root.display();
  auto check = [path = root.path, shown]() -> Expected<void, ToolError> {
    if (!is_folder(path)) return unexpected(ToolError::message(fmt::format("{} is not a directory", shown)));
    return {};
  };
  auto checking = run_blocking(std::move(check));
  auto checked = co_await std::move(checking);
  if (!checked) co_return unexpected(std::move(checked.error()));

  const bool trusted = ctx.policy && ctx.policy->profile == PermissionProfile::FullAccess;
  auto summary_step =
      read_git_summary(root.path, ctx.policy ? ctx.policy->roots : std::vector<std::filesystem::path>{}, trusted);
  std::optional<std::string> summary = co_await std::move(summary_step);

  // The scan owns copies of what it reads: a dropped call may leave it running.
  auto scan = [path = root.path, shown, summary = std::move(summary), limit = ctx.max_file_bytes,
               policy = ctx.policy]() -> Expected<Overview, ToolError> {
    return scan_workspace(path, shown, summary, limit, policy ? *policy : PolicySnapshot{});
  };
  auto scanning = run_blocking(std::move(scan));
  auto scanned = co_await std::move(scanning);
  if (!scanned) co_return unexpected(std::move(scanned.error()));
  co_return ToolOutput{truncate_output(scanned->text, ctx.max_output_bytes), {}, std::move(scanned->structured)};
}

void workspace_overview_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = std::string(kTitle),
      .description = std::string(kDescription),
      .input_schema = std::make_shared<const json>(input_schema_for<Args>()),
      .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
      .handler = &workspace_overview_call,
  });
}

void set_git_summary_limit_for_testing(std::chrono::milliseconds limit) { g_summary_limit_ms.store(limit.count()); }

}  // namespace workspace
}  // namespace quorvel::tools
