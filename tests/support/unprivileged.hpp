#pragma once
// Running a test as a user without special rights, for the permission checks that root bypasses
// (the tests run as root on CI). The test process keeps its rights: the test runs again as a
// fresh process of the test binary that became the user between fork and exec (isolated_child.hpp
// says why nothing else happens there).
//
// The first line of such a test is
//   if (test::rerun_as_unprivileged()) return;
// As root the test then runs as nobody in that process, which judges it. There, or when the tests
// already run as an ordinary user, the call says false and the test goes on as the user it is. A
// test written so makes its own files as that user: a file the user must not read is one without
// the owner's read bit (chmod 000), not one owned by someone else.
#include <unistd.h>

#include "support/isolated_child.hpp"

namespace quorvel::test {

/// The user and group nobody.
inline constexpr unsigned kNobody = 65534;

/// As root: runs the current test as user and group `id` in a fresh process, takes its outcome as
/// this test's and says true (the caller returns). False in that process, or when this process is
/// not root: the test goes on.
inline bool rerun_as_unprivileged(unsigned id = kNobody) {
  if (in_rerun() || ::geteuid() != 0) return false;
  return rerun_alone(id);
}

}  // namespace quorvel::test
