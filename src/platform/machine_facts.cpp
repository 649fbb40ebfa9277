/*
 * Gathers facts about the machine from text files under /etc, /usr/lib, /proc and /sys and from a
 * few system calls, and turns each into plain values with a fallback (empty, zero or "unknown")
 * instead of an error. Each public reader reads one file through read_proc_file with a size cap,
 * then hands the text to a parser that takes only the text, so the parsers can be fed text
 * directly. The parsers share the anonymous line, trim, unquote, number and octal helpers. disks()
 * chains parse_mountinfo, is_disk and statvfs, and no state is kept between calls.
 */
#include "platform/machine_facts.hpp"

#include <dirent.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>

#include "common/utf.hpp"
#include "platform/proc_file.hpp"

namespace quorvel::platform {

namespace {

// kSmallFile caps os-release and meminfo; kLargeFile caps cpuinfo and mountinfo, which grow with
// the number of processors and mounts.
constexpr std::size_t kSmallFile = 64 * 1024;
constexpr std::size_t kLargeFile = 4 * 1024 * 1024;

// Calls f(line) for each line of the text, without its line feed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // A last line without a line feed is still passed on; a text ending in "\n" yields no empty line
  // after it, since at then equals the size.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(at, end - at));
    at = end + 1;
  }
}

// Spaces and tabs are stripped at both ends, and a carriage return only at the end, so CRLF lines
// still match.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// An os-release value: shell-style quoting, with the escapes the format allows in double quotes.
std::string unquote(std::string_view value) {
  // Single quotes are taken literally. Inside double quotes a backslash is dropped only before ",
  // \, $ or `, so "a\"b" becomes a"b while "a\nb" keeps its backslash. A lone quote character
  // falls through unchanged.
  value = trim_ascii(value);
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
    return std::string(value.substr(1, value.size() - 2));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size() &&
          std::string_view("\"\\$`").find(value[i + 1]) != std::string_view::npos)
        ++i;
      out += value[i];
    }
    return out;
  }
  return std::string(value);
}

// from_chars stops at the first non-digit, so " 16318480 kB" gives 16318480; a sign, no digits or
// a value past 64 bits gives none.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  text = trim_ascii(text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// mountinfo writes space, tab, line feed and backslash as "\ooo".
std::string decode_octal(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The backslash needs three more characters after it, all of them 0 to 7: "\040" becomes a
    // space, and anything else is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// A run of spaces counts as one separator, and leading or trailing spaces give no empty field;
// tabs are not separators.
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] != ' ') ++at;
    if (at > start) fields.push_back(text.substr(start, at - start));
  }
  return fields;
}

}  // namespace

std::optional<std::string> os_release_pretty_name(std::string_view text) {
  std::optional<std::string> name;
  for_each_line(text, [&](std::string_view line) {
    // Each match overwrites name, so the last PRETTY_NAME line wins.
    if (line.starts_with("PRETTY_NAME=")) name = unquote(line.substr(12));
  });
  // An empty value counts as absent, so os_name moves on to the next file.
  if (name && name->empty()) return std::nullopt;
  return name;
}

std::string os_name() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = read_proc_file(path, kSmallFile)) {
      if (auto name = os_release_pretty_name(*text)) return common::utf8_lossy(*name);
    }
  }
  return "unknown";
}

std::string host_name() {
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
  // terminated even when it is truncated.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return common::utf8_lossy(name);
}

CpuFacts parse_cpuinfo(std::string_view text) {
  CpuFacts facts;
  bool have_brand = false;
  for_each_line(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // The key is trimmed because cpuinfo pads it with tabs before the colon; a machine with 8
    // threads gives 8 "processor" lines and threads 8.
    const std::string_view key = trim_ascii(line.substr(0, colon));
    if (key == "processor") ++facts.threads;
    if (key == "model name" && !have_brand) {
      facts.brand = std::string(common::trim_white_space(common::utf8_lossy(line.substr(colon + 1))));
      have_brand = true;
    }
  });
  return facts;
}

CpuFacts cpu_facts() {
  auto text = read_proc_file("/proc/cpuinfo", kLargeFile);
  return text ? parse_cpuinfo(*text) : CpuFacts{};
}

unsigned physical_core_count(const std::string& cpu_folder) {
  struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(cpu_folder.c_str()));
  if (!dir) return 0;
  std::set<std::string> cores;
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view name(item->d_name);
    // Only "cpu" followed by digits counts (cpu0, cpu12); other entries such as cpufreq are
    // skipped.
    if (!name.starts_with("cpu") || name.size() == 3 ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::string topology = cpu_folder + "/" + std::string(name) + "/topology/";
    auto list = read_proc_file(topology + "core_cpus_list", 4096);
    if (!list) list = read_proc_file(topology + "thread_siblings_list", 4096);
    // The sibling threads of one core read the same first line, such as "0,4", so the set counts
    // that core once.
    if (list) cores.insert(std::string(trim_ascii(list->substr(0, list->find('\n')))));
  }
  return static_cast<unsigned>(cores.size());
}

MemoryFacts parse_meminfo(std::string_view text) {
  MemoryFacts facts;
  for_each_line(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    // The key is compared untrimmed. "MemTotal: 16318480 kB" gives 16318480 × 1024 = 16710123520
    // bytes, and a later repeat of a key overwrites it.
    if (key != "MemTotal" && key != "MemAvailable") return;
    const auto kib = leading_number(line.substr(colon + 1));
    if (!kib) return;
    (key == "MemTotal" ? facts.total_bytes : facts.available_bytes) = *kib * 1024;
  });
  return facts;
}

MemoryFacts memory_facts() {
  auto text = read_proc_file("/proc/meminfo", kSmallFile);
  return text ? parse_meminfo(*text) : MemoryFacts{};
}

std::uint64_t uptime_seconds() {
  timespec now{};
  // A failing call or negative seconds give 0.
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec);
}

std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> mounts;
  for_each_line(text, [&](std::string_view line) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto fields = split_spaces(line);
    if (fields.size() < 7) return;
    // The "-" separator is searched from the seventh field on, because optional fields may come
    // between the options and it; at least a type and a source must follow it.
    const auto dash = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
    if (dash == fields.end() || fields.end() - dash < 3) return;
    mounts.push_back(Mount{decode_octal(fields[4]), decode_octal(*(dash + 1)), decode_octal(*(dash + 2))});
  });
  return mounts;
}

bool is_disk(const Mount& mount) {
  const std::string_view type = mount.fs_type;
  const bool root = mount.mount_point == "/";
  static constexpr std::string_view kNever[] = {"proc",   "sysfs",   "tmpfs",    "devtmpfs", "devpts",
                                                "cgroup", "cgroup2", "squashfs", "cifs"};
  // The excluded types and prefixes are tested before the root, so a root on tmpfs or nfs is not a
  // disk; overlay counts only at /.
  if (std::find(std::begin(kNever), std::end(kNever), type) != std::end(kNever)) return false;
  if (type.starts_with("fuse.") || type.starts_with("nfs")) return false;
  if (type == "overlay") return root;
  return root || mount.source.starts_with("/dev/");
}

std::vector<Disk> disks() {
  std::vector<Disk> found;
  auto text = read_proc_file("/proc/self/mountinfo", kLargeFile);
  if (!text) return found;
  std::set<std::string> seen;
  for (const Mount& mount : parse_mountinfo(*text)) {
    // Only the first mount at each point is kept, in mountinfo order; statvfs then measures
    // whatever file system is visible at that path.
    if (!is_disk(mount) || !seen.insert(mount.mount_point).second) continue;
    Disk disk{common::utf8_lossy(mount.mount_point), 0, 0};
    struct statvfs sizes {};
    if (::statvfs(mount.mount_point.c_str(), &sizes) == 0) {
      // f_bfree counts all free blocks, those reserved for root included, each f_frsize bytes; a
      // failing statvfs leaves 0 and 0.
      disk.available_bytes = static_cast<std::uint64_t>(sizes.f_bfree) * sizes.f_frsize;
      disk.total_bytes = static_cast<std::uint64_t>(sizes.f_blocks) * sizes.f_frsize;
    }
    found.push_back(std::move(disk));
  }
  return found;
}

}  // namespace quorvel::platform
