#include "tools/process/send.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/utf.hpp"
#include "platform/folders.hpp"
#include "platform/proc_file.hpp"
#include "policy/command_policy.hpp"
#include "policy/path_policy.hpp"
#include "tools/args.hpp"
#include "tools/authorize.hpp"
#include "tools/process/authorize_command.hpp"
#include "tools/process/command_paths.hpp"
#include "tools/process/keys.hpp"
#include "tools/process/session_folders.hpp"
#include "tools/process/session_wait.hpp"
#include "tools/process/typed_text.hpp"
#include "tools/run_blocking.hpp"

namespace quorvel::tools::process {

namespace {

struct SendArgs {
  std::uint32_t id = 0;
  std::optional<std::string> input;
  std::vector<Key> keys;
  bool newline = true;
  std::optional<std::uint64_t> wait_secs;
  std::optional<std::string> wait_for;
};

}  // namespace

}  // namespace quorvel::tools::process

namespace quorvel::tools {

template <>
struct RecordSpec<process::SendArgs> {
  static constexpr std::string_view name = "SendArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    using A = process::SendArgs;
    return std::make_tuple(
        field("id", &A::id, "Session id from `process_start`."),
        field("input", &A::input, "Text to type. A newline is added unless `newline` is false.").with_default(),
        field("keys", &A::keys, "Special keys to press after the text, such as `ctrl_c` or `enter`.")
            .with_hidden_default(),
        field("newline", &A::newline, "Press Enter after `input`. Defaults to true.").with_default(),
        field("wait_secs", &A::wait_secs, "Seconds to wait for the response. Defaults to 2.").with_default(),
        field("wait_for", &A::wait_for, "Regular expression to wait for in the output.").with_default());
  }
};

}  // namespace quorvel::tools

namespace quorvel::tools::process {

namespace {

constexpr std::string_view kName = "process_send";
constexpr std::uint64_t kDefaultWaitSecs = 2;
// How long a send may wait for a program to take its input. A program that does not read its
// terminal must not hold the call (or the session's writer) for ever.
constexpr std::chrono::seconds kWriteLimit{10};

// What an interactive shell will run because of this send, judged as a whole: the text as the
// command policy classes it, and every command line the send submits with what was typed before
// it. A line edited in ways that cannot be followed (history, completion, cursor keys, control
// characters) is high.
struct ShellInput {
  Risk risk = Risk::Write;
  std::vector<std::string> lines;  // the submitted lines, for the outside-path scan
  TypedLine after;
};

ShellInput judge_shell_input(const TerminalSession& session, const std::string& text, bool newline,
                             const std::vector<Key>& keys) {
  ShellInput judged;
  judged.after = session.typed_line();
  const auto submitted = judged.after.feed(text, newline, keys);
  if (!text.empty()) {
    judged.risk = policy::classify_command(text, session.shell).class_;
    judged.lines.push_back(text);
  }
  for (const auto& line : submitted) {
    const Risk risk = line.uncertain ? Risk::High : policy::classify_command(line.line, session.shell).class_;
    judged.risk = std::max(judged.risk, risk);
    judged.lines.push_back(line.line);
  }
  return judged;
}

// Where an interactive shell's lines will run, judged when they are sent: the live folders of
// the session (see session_folders.hpp) and whether the lines count as outside there.
struct LivePlace {
  std::optional<std::vector<std::filesystem::path>> folders;  // nothing: unknown
  bool outside = true;
};

// Outside when the folders cannot be read (the shell has exited, /proc/PID/cwd is unreadable),
// when one of them lies outside every root, or when a line names a path outside from one of
// them. Reads /proc and metadata: runs on the blocking pool.
LivePlace live_place(const PolicySnapshot& snapshot, const std::vector<std::string>& lines, policy::CommandShell shell,
                     pid_t leader) {
  LivePlace place;
  place.folders = session_folders(leader);
  if (!place.folders) return place;
  const auto home = platform::home_dir();
  place.outside = std::any_of(place.folders->begin(), place.folders->end(), [&](const std::filesystem::path& folder) {
    const bool inside =
        std::any_of(snapshot.roots.begin(), snapshot.roots.end(),
                    [&](const std::filesystem::path& root) { return policy::lies_under(folder, root); });
    return !inside || std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return names_path_outside(line, shell, folder, snapshot.roots, home);
    });
  });
  return place;
}

// Who reads what is typed into an interactive shell's terminal now: none when it is the shell
// itself (its own process group is the terminal's foreground group), otherwise the name of the
// program that has the terminal (a pager, an editor, a command still running, a shell started
// in a session of its own). A terminal whose foreground cannot be read has lost its shell: the
// shell's own judgement then finds no folder and counts the line as outside. Reads /proc:
// blocking pool.
std::optional<std::string> terminal_holder(const TerminalSession& session) {
  const pid_t shell = session.pid ? static_cast<pid_t>(*session.pid) : 0;
  const pid_t foreground = session.foreground_group();
  if (foreground <= 0 || foreground == shell) return std::nullopt;
  if (auto comm = platform::read_proc_file(fmt::format("/proc/{}/comm", foreground), 64)) {
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    if (!comm->empty()) return fmt::format("`{}`", common::utf8_lossy(*comm));
  }
  return std::string("a program that cannot be told");
}

// The bytes one send writes: the text, CR when it asks for Enter, then each key.
std::string input_bytes(const std::string& text, bool newline, const std::vector<Key>& keys) {
  std::string bytes = text;
  if (!text.empty() && newline) bytes.push_back('\r');
  for (const Key key : keys) bytes.append(key_bytes(key));
  return bytes;
}

}  // namespace

asio::awaitable<ToolCallResult> process_send_call(std::shared_ptr<SessionTable> table, const ToolContext& context,
                                                  json arguments) {
  auto args = parse_args<SendArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  auto found = table->lookup(args->id);
  if (!found) co_return unexpected(std::move(found.error()));
  std::shared_ptr<TerminalSession> session = std::move(*found);

  const std::string text = args->input.value_or("");
  if (text.empty() && args->keys.empty())
    co_return unexpected(ToolError::invalid_arguments("give `input`, `keys` or both"));

  // The risk of what is typed depends on what the session runs.
  Risk risk = Risk::Write;
  std::optional<TypedLine> typed_after;
  bool outside = !session->inside_workspace;
  const PermissionProfile profile = context.policy ? context.policy->profile : PolicySnapshot{}.profile;
  // An interactive shell reads a line only while its own process group has the terminal;
  // otherwise the text goes to the program in the foreground, or waits behind it and reaches the
  // shell later, from wherever it is by then: it cannot be judged as a shell line here.
  std::optional<std::string> holder;
  if (session->kind == SessionKind::InteractiveShell) {
    auto look = [session]() -> Expected<std::optional<std::string>, ToolError> { return terminal_holder(*session); };
    auto looking = run_blocking(std::move(look));
    auto looked = co_await std::move(looking);
    holder = looked ? std::move(*looked) : std::optional<std::string>("a program that cannot be told");
  }
  if (session->kind == SessionKind::InteractiveShell && !holder) {
    ShellInput judged = judge_shell_input(*session, text, args->newline, args->keys);
    risk = judged.risk;
    typed_after = std::move(judged.after);
    // A high-class line is asked anyway, and the full-access profile asks nothing: only in
    // between does it matter where the shell is and which paths the lines name.
    if (risk != Risk::High && profile != PermissionProfile::FullAccess) {
      auto snapshot = context.policy ? context.policy : std::make_shared<const PolicySnapshot>();
      const pid_t leader = session->pid ? static_cast<pid_t>(*session->pid) : 0;
      auto place = [snapshot, lines = judged.lines, shell = session->shell,
                    leader]() -> Expected<LivePlace, ToolError> { return live_place(*snapshot, lines, shell, leader); };
      auto placing = run_blocking(std::move(place));
      auto placed = co_await std::move(placing);
      // A look the pool lost cannot vouch for the line: ask.
      outside = !placed || placed->outside;
      // A typed git command meets the configuration of the repository it runs in, found from
      // where the shell is now, as shell_run's command does from its folder.
      if (placed && placed->folders) {
        for (const std::string& line : judged.lines) {
          for (const std::filesystem::path& folder : *placed->folders) {
            if (risk == Risk::High) break;
            auto weighing = weigh_repository_programs(policy::CommandVerdict{{}, risk}, line, session->shell, folder,
                                                      snapshot->roots);
            const policy::CommandVerdict weighed = co_await std::move(weighing);
            risk = weighed.class_;
          }
        }
      }
    }
  } else {
    if (!text.empty()) risk = session->kind == SessionKind::OtherProgram ? Risk::Write : Risk::High;
    // Not shell syntax, yet a pager's `!cmd`, an editor's `:e ~/x` or a REPL's `open('../x')`
    // reach past the folder: text that may name a place outside counts as outside. What was
    // typed since the last Enter is scanned with it, so that a name cannot be typed in pieces.
    // The program is no shell, so a line ends at every CR or LF (an open quote carries nothing
    // over), and Enter or Ctrl-C ends it too.
    const std::string scanned = session->typed_line().pending() + text;
    if (!text.empty() && text_may_leave_folder(scanned)) outside = true;
    const std::size_t line_end = scanned.find_last_of("\r\n");
    std::string open_line = line_end == std::string::npos ? scanned : scanned.substr(line_end + 1);
    const bool ends_line = std::any_of(args->keys.begin(), args->keys.end(),
                                       [](Key key) { return key == Key::Enter || key == Key::CtrlC; });
    if ((!text.empty() && args->newline) || ends_line) open_line.clear();
    TypedLine line;
    line.feed(open_line, false, {});
    if (holder) {
      // What the shell reads once it has the terminal again cannot be followed.
      line = session->typed_line();
      line.mark_uncertain();
    }
    typed_after = std::move(line);
  }
  SummaryBuilder summary = [text, id = session->id, label = session->label, holder] {
    if (holder) return fmt::format("Send `{}` to session {} ({}), where {} has the terminal", text, id, label, *holder);
    return fmt::format("Send `{}` to session {} ({})", text, id, label);
  };
  auto asking = authorize_action(context, std::string(kName), std::move(summary), risk, outside);
  auto allowed = co_await std::move(asking);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  auto pattern = compile_wait_pattern(args->wait_for);
  if (!pattern) co_return unexpected(std::move(pattern.error()));
  const auto wait = wait_duration(args->wait_secs, kDefaultWaitSecs);

  // The write may wait for a program that reads slowly: it runs on the blocking pool, bounded.
  auto write = [session, bytes = input_bytes(text, args->newline, args->keys)]() -> Expected<void, ToolError> {
    auto written = session->write_input(bytes, std::chrono::steady_clock::now() + kWriteLimit);
    if (!written) {
      return unexpected(
          ToolError::message(fmt::format("cannot write to session {}: {}", session->id, written.error().text())));
    }
    return {};
  };
  auto writing = run_blocking(std::move(write));
  auto written = co_await std::move(writing);
  if (typed_after) session->set_typed_line(std::move(*typed_after));
  if (!written) co_return unexpected(std::move(written.error()));

  auto waiting = wait_for_output(session, pattern->get(), wait);
  OutputChunk chunk = co_await std::move(waiting);
  co_return ToolOutput{format_session_output(chunk, *session, context.max_output_bytes), {}, std::nullopt};
}

void process_send_definition(ToolRegistry& registry, std::shared_ptr<SessionTable> table) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Send input",
      .description = "Type text and press keys in a session started with process_start, then return the output it "
                     "produces. In a shell session each line is a command and is checked like shell_run.",
      .input_schema = std::make_shared<const json>(input_schema_for<SendArgs>()),
      .annotations = {.read_only = false, .destructive = true, .idempotent = false, .open_world = true},
      .handler = with_table(std::move(table), &process_send_call),
  });
}

}  // namespace quorvel::tools::process
