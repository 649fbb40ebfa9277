// The start's own sweep of the runs' folders (sweep_left_run_folders) with the place earlier
// versions used, $TMPDIR/quorvel-UID, empty (none) and filled with many files (a developer line may
// write there), in the same run: each round fills the place, times the sweep, and waits until the
// blocking pool has removed what it moved aside before the next round. Prints the median of each
// and their ratio; a ratio near 1.00 means the start does not wait on the earlier place.
//
// old_place_bench [FILES] [ROUNDS]   (defaults: 300000, 5)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/run_folders.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Fills `place` with `files` empty files.
void fill(const fs::path& place, long files) {
  fs::create_directories(place);
  const int fd = ::open(place.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (long i = 0; i < files; ++i) {
    const int file = ::openat(fd, std::to_string(i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (file >= 0) ::close(file);
  }
  ::close(fd);
}

// Whether `temp` holds nothing: the place and what was moved aside are gone.
bool empty(const fs::path& temp) { return fs::is_empty(temp); }

// Seconds of one sweep with `files` in the earlier place, and of the emptying that follows it.
std::pair<double, double> round(const fs::path& temp, long files) {
  const fs::path place = temp / ("quorvel-" + std::to_string(::getuid()));
  if (files > 0) fill(place, files);
  const auto start = Clock::now();
  quorvel::platform::sweep_left_run_folders();
  const auto swept = Clock::now();
  for (int i = 0; i < 60000 && !empty(temp); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto emptied = Clock::now();
  return {std::chrono::duration<double>(swept - start).count(), std::chrono::duration<double>(emptied - swept).count()};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 300000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  char fixture[] = "/tmp/quorvel-old-place-bench-XXXXXX";
  if (::mkdtemp(fixture) == nullptr) return 1;
  const fs::path temp = fs::path(fixture) / "tmp";
  fs::create_directories(temp);
  ::setenv("TMPDIR", temp.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (fs::path(fixture) / "state").c_str(), 1);
  std::vector<double> none, filled, emptying;
  for (int i = 0; i < rounds; ++i) {
    none.push_back(round(temp, 0).first);
    const auto [sweep, after] = round(temp, files);
    filled.push_back(sweep);
    emptying.push_back(after);
  }
  std::printf("sweep, earlier place empty:       %.4f s\n", median(none));
  std::printf("sweep, %ld files there:       %.4f s\n", files, median(filled));
  std::printf("ratio:                            %.2f\n", median(filled) / median(none));
  std::printf("emptied afterwards on the pool in %.2f s\n", median(emptying));
  std::error_code ignored;
  fs::remove_all(fixture, ignored);
  return 0;
}
