// The session kind is read from the program the shell will run, not from the first word as
// written: quotes, backslashes, assignments and wrappers cannot turn a REPL into an "other
// program", and what cannot be told is a shell or REPL.
#include "tools/process/session_kind.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/find_in_path.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::tools::process {
namespace {

TEST(SessionKindAsTheShellReadsIt, ProgramWordThroughQuotesAssignmentsAndWrappers) {
  struct Case {
    const char* command;
    SessionKind kind;
  };
  constexpr auto repl = SessionKind::ShellOrRepl;
  constexpr auto other = SessionKind::OtherProgram;
  const Case cases[] = {
      // Quoting and escapes are removed before the name is known.
      {"'python3'", repl},
      {"\"py\"thon3 -q", repl},
      {"pyth\\on3", repl},
      // Assignments before the program are passed.
      {"X=1 python3", repl},
      {"A=1 B='x y' bash --norc", repl},
      // Wrappers, and their own options.
      {"env python3", repl},
      {"/usr/bin/env python3", repl},
      {"env -i A=1 python3", repl},
      {"env -u HOME -- node", repl},
      {"env --chdir=/tmp psql", repl},
      {"exec -a x python3", repl},
      {"command -p sqlite3 db", repl},
      {"nohup bash", repl},
      {"nice -n 5 python3", repl},
      {"nice -10 ruby", repl},
      {"nice --adjustment 3 irb", repl},
      {"stdbuf -oL python3", repl},
      {"stdbuf --output=L -e 0 lua", repl},
      {"timeout 5 python3", repl},
      {"timeout -k 1 -s KILL 5 python3", repl},
      {"timeout --foreground 1m node", repl},
      {"setsid -w bash", repl},
      {"time -p julia", repl},
      {"nohup nice timeout 9 env A=1 python3", repl},
      {"env - python3", repl},
      // Runners whose options are not followed, and a REPL named as an argument.
      {"sudo -u dev python3", repl},
      {"strace -f less x", repl},
      {"uv run python", repl},
      {"npx node", repl},
      // Any command of the line can be the one that reads the terminal.
      {"cd src && python3", repl},
      {"echo start; ghci", repl},
      // The program word cannot be told: a shell or REPL.
      {"(python3)", repl},
      {"$PY", repl},
      {"\"$EDITOR\" notes", repl},
      {"py*", repl},
      {"env -S 'python3 -i'", repl},
      {"timeout --unknown 5 less x", repl},
      {"if true; then less x; fi", repl},
      {"{ less x; }", repl},
      {"X=1", repl},
      {"echo $(python3)", repl},
      // A command string or file the shell runs: its program cannot be told.
      {"eval 'python3 -q'", repl},
      {"eval less x", repl},
      {". ./start.sh", repl},
      {"source env.sh && less x", repl},
      // Interactive interpreters beyond the catalogue.
      {"ipython3", repl},
      {"bpython", repl},
      {"ptpython --vi", repl},
      {"/usr/bin/python3.11", repl},
      {"nodejs", repl},
      {"perl", repl},
      // Other programs stay other programs, wrapped or not.
      {"less notes.txt", other},
      {"less python.txt bash.sh", other},
      {"'less' notes.txt", other},
      {"X=1 npm run dev", other},
      {"env -i A=1 less x", other},
      {"timeout 5 vim x", other},
      {"nice -n 5 make watch", other},
      {"cd src && npm start", other},
      {"nohup", other},
      {"./server --port 8080", other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_kind_of(c.command), c.kind) << c.command;
  }
}

// The program as the system finds it: a path from the session's folder, a bare name through the
// session's PATH, every link followed. Without a place only the name counts.
TEST(SessionKindAsTheSystemFindsIt, ThroughPathAndLinks) {
  const auto python = platform::find_in_path("python3", "/usr/bin:/bin");
  ASSERT_TRUE(python.has_value());
  test::TempDir dir;
  const std::filesystem::path bin = dir / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(*python, dir / "tool");
  std::filesystem::create_symlink(*python, bin / "calc");
  std::filesystem::create_symlink(dir / "tool", dir / "again");  // a link to a link
  std::filesystem::create_symlink("/bin/cat", bin / "pager");
  const ProgramPlace place{dir.path(), bin.string() + ":/usr/bin:/bin"};
  struct Case {
    const char* command;
    SessionKind with_place;
    SessionKind by_name;
  };
  constexpr auto repl = SessionKind::ShellOrRepl;
  constexpr auto other = SessionKind::OtherProgram;
  const Case cases[] = {
      {"./tool", repl, other},          {"./again -q", repl, other},       {"calc", repl, other},
      {"env A=1 calc", repl, other},    {"pager notes.txt", other, other}, {"./missing", other, other},
      {"less notes.txt", other, other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_kind_of(c.command, place), c.with_place) << c.command;
    EXPECT_EQ(session_kind_of(c.command), c.by_name) << c.command;
  }
}

}  // namespace
}  // namespace quorvel::tools::process
