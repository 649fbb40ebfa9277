#pragma once
// The log file of a run: data folder/logs/quorvel.log, appended to across runs. A file grown
// past kLogTrimSize is deleted at start (one of exactly that size is kept); during a run it may
// grow beyond. The folder is made 0700 and the file 0600.
#include <cstdint>
#include <filesystem>

#include "common/log.hpp"

namespace quorvel::desktop {

inline constexpr std::uintmax_t kLogTrimSize = 5'242'880;

/// data folder/logs/quorvel.log.
std::filesystem::path log_file_path(const std::filesystem::path& data_folder);

/// Makes the log folder, deletes an oversized log and opens the file for appending. Returns the
/// open descriptor (close-on-exec), or -1 when the program must run without a log.
int open_log_for_run(const std::filesystem::path& data_folder);

/// Start-up's first step: opens the log in the program's data folder and installs the
/// process-wide logger with the filter of QUORVEL_LOG. False when the program runs without a log
/// (no per-user folders, a folder or file that cannot be made); every event is then dropped.
bool start_logging();

}  // namespace quorvel::desktop
