#include "tools/system/open_path.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "common/ascii.hpp"
#include "common/utf.hpp"
#include "platform/browser.hpp"
#include "platform/content_type.hpp"
#include "platform/spawn.hpp"
#include "tools/args.hpp"
#include "tools/authorize.hpp"
#include "tools/fs/approved_place.hpp"
#include "tools/fs/steps.hpp"
#include "tools/run_blocking.hpp"

namespace quorvel::tools::system {

namespace {

struct OpenArgs {
  std::string target;
};

}  // namespace

}  // namespace quorvel::tools::system

namespace quorvel::tools {

template <>
struct RecordSpec<system::OpenArgs> {
  static constexpr std::string_view name = "OpenArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    return std::make_tuple(field("target", &system::OpenArgs::target,
                                 "File, folder, or http(s) URL to open with its default application."));
  }
};

}  // namespace quorvel::tools

namespace quorvel::tools::system {

namespace {

constexpr std::string_view kName = "open_path";

// Names that run code when opened: Windows' own, then Linux launchers, scripts and packages.
constexpr std::string_view kHighRiskExtensions[] = {
    "js",   "exe",  "com",        "bat",      "cmd",         "ps1",    "msi",  "lnk", "vbs", "jse",
    "wsf",  "scr",  "hta",        "reg",      "desktop",     "sh",     "bash", "zsh", "ksh", "csh",
    "fish", "run",  "bin",        "appimage", "jar",         "py",     "pl",   "rb",  "php", "deb",
    "rpm",  "snap", "flatpakref", "flatpak",  "flatpakrepo", "kdelnk", "pyw",  "pyz",
};

// Content types that run code or install it when opened, with every kind of them in the
// database: programs (a position-independent ELF program is typed as a shared library), scripts,
// launchers, Windows programs and installers (an emulator may be installed for them), and the
// Linux packages and bundles.
constexpr const char* kRunningTypes[] = {
    "application/x-executable",
    "application/x-sharedlib",
    "application/x-shellscript",
    "application/x-desktop",
    "application/x-ms-dos-executable",
    "application/x-msdownload",
    "application/x-ms-ne-executable",
    "application/x-msi",
    "application/x-ms-shortcut",
    "application/vnd.debian.binary-package",
    "application/x-rpm",
    "application/vnd.flatpak",
    "application/vnd.flatpak.ref",
    "application/vnd.flatpak.repo",
    "application/vnd.snap",
    "application/vnd.appimage",
    "application/x-iso9660-appimage",
    "application/x-java-archive",
    "application/x-java-jnlp-file",
    "application/vnd.android.package-archive",
};

bool is_address(std::string_view target) { return target.starts_with("http://") || target.starts_with("https://"); }

// What the opener needs to know of an existing path, read through links as the opener will.
struct Inspected {
  bool exists = false;
  bool folder = false;
  bool executable_file = false;
  platform::ContentTypes types;

  /// The type the item is judged by and opened as: a folder is a folder whatever its name says.
  std::string judged_type() const { return folder ? "inode/directory" : types.opener; }
};

Inspected inspect(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  const bool folder = S_ISDIR(info.st_mode);
  return {true, folder, !folder && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0,
          platform::query_content_types(path)};
}

// Runs `open` on the blocking pool: "Opened {target}", or why the launcher failed.
template <class Open>
asio::awaitable<ToolCallResult> open_on_pool(std::string target, Open open) {
  auto job = [target, open = std::move(open)]() -> Expected<void, ToolError> {
    auto opened = open();
    if (!opened)
      return unexpected(ToolError::message(fmt::format("cannot open {}: {}", target, opened.error().message())));
    return {};
  };
  auto opening = run_blocking(std::move(job));
  auto opened = co_await std::move(opening);
  if (!opened) co_return unexpected(std::move(opened.error()));
  co_return ToolOutput{fmt::format("Opened {}", target), {}, std::nullopt};
}

}  // namespace

Risk open_path_risk(const std::filesystem::path& path, bool executable_file) {
  if (executable_file) return Risk::High;
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return Risk::Write;
  const std::string extension = common::ascii_lower(std::string_view(name).substr(dot + 1));
  for (const std::string_view high : kHighRiskExtensions) {
    if (extension == high) return Risk::High;
  }
  return Risk::Write;
}

namespace {

/// The higher of what the name and mode say and what the contents say. A folder opens in the
/// file manager, whatever its name ends with.
Risk risk_of(const std::filesystem::path& path, const Inspected& inspected) {
  if (inspected.folder) return Risk::Write;
  return std::max({open_path_risk(path, inspected.executable_file), content_type_risk(inspected.types.opener),
                   content_type_risk(inspected.types.sniffed)});
}

}  // namespace

Risk content_type_risk(const std::string& type) {
  if (type.empty() || platform::content_type_is_unknown(type)) return Risk::High;
  if (platform::content_type_can_be_executable(type) && !platform::content_type_is_a(type, "text/plain")) {
    return Risk::High;
  }
  for (const char* running : kRunningTypes) {
    if (platform::content_type_is_a(type, running)) return Risk::High;
  }
  return Risk::Write;
}

asio::awaitable<ToolCallResult> open_path_call(const ToolContext& ctx, json arguments) {
  auto args = parse_args<OpenArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  const std::string target(common::trim_white_space(args->target));
  // The opener would get the target cut at a NUL: another file, or another address.
  if (auto refused = platform::refuse_nul_argument({}, {target})) {
    co_return unexpected(ToolError::invalid_arguments(fmt::format("`target`: {}", refused->error.text())));
  }

  if (is_address(target)) {
    SummaryBuilder summary = [target] { return fmt::format("Open {} in the browser", target); };
    auto gate = authorize_action(ctx, std::string(kName), std::move(summary), Risk::Write, true);
    auto allowed = co_await std::move(gate);
    if (!allowed) co_return unexpected(std::move(allowed.error()));
    auto opening = open_on_pool(target, [target] { return platform::open_in_browser(target); });
    co_return co_await std::move(opening);
  }

  auto noting = fs::note_on_pool(ctx, target);
  auto noted = co_await std::move(noting);
  if (!noted) co_return unexpected(std::move(noted.error()));
  fs::ApprovedPlace place = std::move(*noted);
  const policy::ResolvedPath& path = place.resolved;

  auto look = [where = path.path]() -> Expected<Inspected, ToolError> { return inspect(where); };
  auto looking = run_blocking(std::move(look));
  auto looked = co_await std::move(looking);
  if (!looked) co_return unexpected(std::move(looked.error()));
  if (!looked->exists) co_return unexpected(ToolError::message(fmt::format("{} does not exist", path.display())));

  const Risk risk = risk_of(path.path, *looked);
  place.asked = fs::asks_user(ctx, place, risk);
  auto gate = authorize(ctx, std::string(kName), "Open", path, risk);
  auto allowed = co_await std::move(gate);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  // What is opened must be what the user was asked about: the same item at the same place, and
  // nothing riskier in it now than when the risk was judged.
  auto check = [roots = fs::roots_of(ctx), place, risk, judged = looked->judged_type()]() -> Expected<void, ToolError> {
    auto reached = fs::reach_place(roots, place, fs::MissingFolders::Leave);
    if (!reached) return unexpected(std::move(reached.error()));
    const Inspected again = inspect(place.resolved.path);
    if (!reached->exists || !again.exists || risk_of(place.resolved.path, again) > risk ||
        (again.folder != (judged == "inode/directory"))) {
      return unexpected(ToolError::message(fs::place_changed_text(place.resolved.path, place.asked)));
    }
    return {};
  };
  auto checking = run_blocking(std::move(check));
  auto checked = co_await std::move(checking);
  if (!checked) co_return unexpected(std::move(checked.error()));

  // The path that was checked and approved is the one opened, not the assistant's text, and with
  // the application of the type it was judged by: GIO reading the file again at launch could
  // find another type in it by then.
  auto opening = open_on_pool(target, [where = path.path.native(), type = looked->judged_type()] {
    return platform::open_with_default_app(where, type);
  });
  co_return co_await std::move(opening);
}

void open_path_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Open",
      .description = "Open a file, folder or http(s) URL with its default application on the user's screen, such as "
                     "a generated report in the browser.",
      .input_schema = std::make_shared<const json>(input_schema_for<OpenArgs>()),
      .annotations = {.read_only = false, .destructive = false, .idempotent = false, .open_world = true},
      .handler = &open_path_call,
  });
}

}  // namespace quorvel::tools::system
