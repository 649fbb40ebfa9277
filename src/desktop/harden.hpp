#pragma once
// Process-wide hardening, done first thing at start-up.

namespace quorvel::desktop {

/// Marks the process as not dumpable (prctl PR_SET_DUMPABLE 0): the user's other processes,
/// the commands Quorvel runs among them, can then neither attach to it nor read its memory, its
/// environment or /proc/PID/smaps_rollup. /proc/PID/status stays readable. Returns false when
/// the kernel refused (the program goes on: it is a hardening, not a requirement).
bool harden_process();

}  // namespace quorvel::desktop
