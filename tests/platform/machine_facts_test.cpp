/*
 * Tests the parsers that turn os-release, cpuinfo, meminfo and mountinfo text into machine facts,
 * and the core count read from a folder laid out like the CPU topology tree in sysfs. Each parser
 * gets fixed text or a folder built in a temporary directory, and the core count and disk list are
 * also run against this machine.
 */
#include "platform/machine_facts.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

TEST(MachineFacts, OsReleasePrettyName) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> expected;
  };
  // A missing PRETTY_NAME and an empty one both give nullopt, never an empty string; backslash
  // escapes are undone only inside double quotes in these rows.
  const Case cases[] = {
      {"double quotes", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"escapes", "PRETTY_NAME=\"A \\\"quoted\\\" \\$name\"\n", "A \"quoted\" $name"},
      {"single quotes", "PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
      {"bare", "PRETTY_NAME=Gentoo\n", "Gentoo"},
      {"missing", "NAME=x\n", std::nullopt},
      {"empty", "PRETTY_NAME=\"\"\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // Tags any failure with the row's name, so the failing case shows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_release_pretty_name(c.text), c.expected);
  }
}

TEST(MachineFacts, CpuinfoAndMeminfo) {
  // The brand comes from the first model name with the spaces around it trimmed, and threads
  // counts processor entries: two here.
  const auto cpu = parse_cpuinfo(
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:   Intel(R) Core(TM) i7  \n\n"
      "processor\t: 1\nmodel name\t: Other\n\n");
  EXPECT_EQ(cpu.brand, "Intel(R) Core(TM) i7");
  EXPECT_EQ(cpu.threads, 2u);
  // Without any model name line the brand is empty rather than an error.
  EXPECT_EQ(parse_cpuinfo("processor : 0\nFeatures : fp\n").brand, "");

  const auto memory = parse_meminfo("MemTotal:       16318412 kB\nMemFree:  1 kB\nMemAvailable:   8000000 kB\n");
  // Values in kB are multiplied by 1024: 16318412 kB is 16710053888 bytes.
  EXPECT_EQ(memory.total_bytes, 16318412ull * 1024);
  EXPECT_EQ(memory.available_bytes, 8000000ull * 1024);
}

TEST(MachineFacts, CoresAreDistinctCoreCpuLists) {
  test::TempDir cpus;
  // Two cores with two threads each, a cpu folder without topology, and unrelated entries.
  cpus.file("cpu0/topology/core_cpus_list", "0,2\n");
  cpus.file("cpu2/topology/core_cpus_list", "0,2\n");
  cpus.file("cpu1/topology/core_cpus_list", "1,3\n");
  cpus.file("cpu3/topology/thread_siblings_list", "1,3\n");
  cpus.dir("cpu4");
  cpus.file("cpufreq/topology/core_cpus_list", "9\n");
  cpus.file("online", "0-3\n");
  EXPECT_EQ(physical_core_count(cpus.path().string()), 2u);
  // A folder that does not exist counts 0 cores instead of failing.
  EXPECT_EQ(physical_core_count((cpus / "missing").string()), 0u);
  EXPECT_GE(physical_core_count(), 1u);
}

TEST(MachineFacts, DisksFromTheMountTable) {
  const auto mounts = parse_mountinfo(
      "22 1 0:21 / / rw,relatime - overlay overlay rw,lowerdir=/a\n"
      "23 22 8:1 / /home rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "24 22 8:2 / /mnt/my\\040disk rw master:2 shared:3 - btrfs /dev/sda2 rw\n"
      "25 22 0:5 / /proc rw - proc proc rw\n"
      "26 22 0:6 / /run rw - tmpfs tmpfs rw\n"
      "27 22 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
      "28 22 0:40 / /net rw - nfs4 server:/export rw\n"
      "29 22 0:41 / /sshfs rw - fuse.sshfs me@host: rw\n"
      "30 22 0:42 / /share rw - cifs //server/share rw\n"
      "31 22 0:43 / /other rw - overlay overlay rw\n"
      "32 22 0:44 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
      "garbage line\n");
  // Twelve lines give 11 mounts: the garbage line is dropped.
  ASSERT_EQ(mounts.size(), 11u);
  // The octal escape \040 in the mount point is decoded to a space.
  EXPECT_EQ(mounts[2].mount_point, "/mnt/my disk");
  EXPECT_EQ(mounts[2].fs_type, "btrfs");
  EXPECT_EQ(mounts[2].source, "/dev/sda2");
  std::vector<std::string> chosen;
  for (const auto& mount : mounts) {
    if (is_disk(mount)) chosen.push_back(mount.mount_point);
  }
  // Only the root overlay, ext4 and btrfs are kept; the overlay on /other is dropped, so an
  // overlay counts only at /, and pseudo, squashfs and network file systems never do.
  EXPECT_EQ(chosen, (std::vector<std::string>{"/", "/home", "/mnt/my disk"}));

  // This machine's root is always listed, with sizes.
  const auto found = disks();
  ASSERT_FALSE(found.empty());
  bool root = false;
  for (const auto& disk : found) root = root || (disk.mount_point == "/" && disk.total_bytes > 0);
  EXPECT_TRUE(root);
}

}  // namespace
}  // namespace quorvel::platform
