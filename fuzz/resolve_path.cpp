// resolve_path over arbitrary text against a fixed tree of folders, files and links (inside,
// outside, dangling, looping) and a FIFO. It must never crash, and every path it returns must be
// canonical where it exists (no link left to follow, no "." or ".."), and lie under a root
// whenever it is reported inside the workspace.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "policy/path_policy.hpp"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path base;
  std::vector<fs::path> roots;
};

fs::path make_tree() {
  std::string pattern = (fs::temp_directory_path() / "quorvel-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path base = fs::canonical(pattern);
  fs::create_directories(base / "w/sub/deep");
  fs::create_directories(base / "w2");
  fs::create_directories(base / "wx");
  fs::create_directories(base / "outside/dir");
  std::ofstream(base / "w/a.txt") << "a";
  std::ofstream(base / "outside/secret.txt") << "s";
  fs::create_directory_symlink("../outside", base / "w/out");
  fs::create_directory_symlink("../w2", base / "w/other_root");
  fs::create_symlink("../outside/new.txt", base / "w/dangle");
  fs::create_symlink(base / "outside/dir/abs.txt", base / "w/dangle_abs");
  fs::create_symlink("sub/new.txt", base / "w/inner");
  fs::create_symlink("../../w/dangle", base / "w/sub/chain");
  fs::create_symlink("loop", base / "w/loop");
  fs::create_symlink("gone/../../x", base / "w/bad");
  fs::create_symlink("/dev/null", base / "w/null");
  ::mkfifo((base / "w/fifo").c_str(), 0600);
  return base;
}

const Fixture& fixture() {
  // Never destroyed, so that the exit handler can still remove the tree.
  static const Fixture* const made = [] {
    auto* f = new Fixture;
    f->base = make_tree();
    f->roots = {f->base / "w", f->base / "w2"};
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fixture().base, ignored);
    });
    return f;
  }();
  return *made;
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool under(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root.back() == '/' || path[root.size()] == '/'));
}

void check_result(const Fixture& f, const quorvel::policy::ResolvedPath& resolved) {
  const std::string& path = resolved.path.native();
  check(!path.empty() && path.front() == '/');
  check(path.find("//") == std::string::npos && (path == "/" || path.back() != '/'));
  check(path.find("/./") == std::string::npos && path.find("/../") == std::string::npos);
  check(!path.ends_with("/.") && !path.ends_with("/.."));

  bool lies_under_a_root = false;
  for (const auto& root : f.roots) lies_under_a_root = lies_under_a_root || under(path, root.native());
  check(resolved.inside_workspace == lies_under_a_root);

  // Within the fixture (the rest of the system may change under us, /proc above all): the part
  // that exists is its own real path, and the first missing name is no link.
  if (!under(path, f.base.native())) return;
  std::string existing = path;
  struct stat status {};
  while (::stat(existing.c_str(), &status) != 0) {
    const auto slash = existing.rfind('/');
    check(slash != std::string::npos);
    existing.resize(slash == 0 ? 1 : slash);
  }
  char* real = ::realpath(existing.c_str(), nullptr);
  check(real != nullptr && existing == real);
  std::free(real);
  if (existing != path) {
    const auto next = path.find('/', existing.size() + 1);
    const std::string first_missing = path.substr(0, next);
    check(::lstat(first_missing.c_str(), &status) != 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fixture();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks how the text is anchored, so that absolute paths reach the tree too.
  std::string input;
  if (!bytes.empty()) {
    const char mode = bytes.front();
    bytes.remove_prefix(1);
    if (mode == 'A') input = f.base.native() + "/";
    if (mode == 'B') input = f.base.native() + "/w/";
  }
  input.append(bytes);

  auto resolved = quorvel::policy::resolve_path(f.roots, input);
  if (resolved) check_result(f, *resolved);
  // Without roots nothing is inside.
  auto rootless = quorvel::policy::resolve_path({}, input);
  if (rootless) check(!rootless->inside_workspace);
  return 0;
}
