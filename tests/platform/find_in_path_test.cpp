#include "platform/find_in_path.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

struct FindCase {
  const char* name;
  const char* path_value;  // {a}, {b}, {c} stand for the fixture's folders
  const char* program;
  const char* expected;  // folder key ("a", "b", "c") or "" for nothing
};

class FindInPath : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindInPath, FindsOnlyAbsoluteExecutableRegularFiles) {
  test::TempDir root;
  // a: tool (executable), plain (no execute bit), dir/ (a folder named like a program)
  // b: tool, plain (executable), dir (executable), link -> b/tool
  // c: empty
  auto exe = [](const fs::path& file) { ::chmod(file.c_str(), 0755); };
  exe(root.file("a/tool", "#!/bin/sh\n"));
  root.file("a/plain", "data");
  root.dir("a/dir");
  exe(root.file("b/tool", "#!/bin/sh\n"));
  exe(root.file("b/plain", "#!/bin/sh\n"));
  exe(root.file("b/dir", "#!/bin/sh\n"));
  fs::create_symlink(root / "b/tool", root / "b/link");
  root.dir("c");

  std::string path_value = GetParam().path_value;
  for (const char* key : {"a", "b", "c"}) {
    const std::string marker = std::string("{") + key + "}";
    for (std::size_t at; (at = path_value.find(marker)) != std::string::npos;) {
      path_value.replace(at, marker.size(), (root / key).native());
    }
  }
  // A relative entry must not find a tool in the working folder.
  const auto previous = fs::current_path();
  fs::current_path(root / "a");
  const auto found = find_in_path(GetParam().program, path_value);
  fs::current_path(previous);

  const std::string expected = GetParam().expected;
  if (expected.empty()) {
    EXPECT_EQ(found, std::nullopt) << found->native();
  } else {
    EXPECT_EQ(found, root / expected / GetParam().program);
  }
}

const FindCase kFindCases[] = {
    {"FirstFolderWins", "{a}:{b}", "tool", "a"},       {"SecondFolderWhenFirstLacksIt", "{c}:{b}", "tool", "b"},
    {"NotExecutableSkipped", "{a}:{b}", "plain", "b"}, {"FolderOfThatNameSkipped", "{a}:{b}", "dir", "b"},
    {"LinkToProgramFollowed", "{a}:{b}", "link", "b"}, {"EmptyEntrySkipped", ":{c}", "tool", ""},
    {"RelativeEntrySkipped", ".:a:{c}", "tool", ""},   {"TrailingSlashKept", "{b}/", "tool", "b"},
    {"NameWithSlashIsNotBare", "{b}", "b/tool", ""},   {"EmptyName", "{b}", "", ""},
    {"NotFound", "{a}:{b}:{c}", "missing", ""},        {"EmptyPath", "", "tool", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, FindInPath, ::testing::ValuesIn(kFindCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::platform
