// Text typed into a REPL, pager or editor session: what can name a place outside the working
// folder is found, and ordinary text is not.
#include "tools/process/typed_text.hpp"

#include <gtest/gtest.h>

namespace quorvel::tools::process {
namespace {

TEST(TypedText, NamesThatCanLeaveTheFolder) {
  struct Case {
    const char* text;
    bool may_leave;
  };
  const Case cases[] = {
      // `..` as a path component, however it is delimited.
      {"!cat ../secret.txt; touch ../pwned", true},
      {"print(open('../secret.txt').read())", true},
      {"os.chdir('..')", true},
      {"sub/../../x", true},
      {"..\\x", true},
      {"cd ..", true},
      {"!cd; cat .ssh/id_ed25519", true},
      {":cd", true},
      {"pushd x", true},
      {"!echo ab | tr ab .. | xargs cat", true},
      {"!printf x | sed sXxX.Y/secretX | xargs cat", true},
      {"if a != b:", false},
      {"abcd efcd", false},
      {"..", true},
      // Absolute paths, home and variables.
      {":e /etc/passwd", true},
      {"open(\"/home/u/.ssh/id_ed25519\")", true},
      {"C:\\Users\\x", true},
      {":e ~/.bashrc", true},
      {"~root/x", true},
      {"$HOME/x", true},
      {"${HOME}", true},
      {"$(pwd)", true},
      {"$env:USERPROFILE", true},
      {"type %USERPROFILE%\\x", true},
      // Ordinary text stays inside.
      {"print(1+1)", false},
      {"hello world", false},
      {"./run.sh notes.txt", false},
      {"a..b", false},
      {"1..10", false},
      {"x = 5 % 3", false},
      {"printf('%d', n)", false},
      {"cost: 5$", false},
      {"backup~", false},
      {"src/main.cpp", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_may_leave_folder(c.text), c.may_leave) << c.text;
  }
}

}  // namespace
}  // namespace quorvel::tools::process
