#pragma once
// The private temporary folders of the runs: one folder per contained run, given to its programs
// as TMPDIR, below one folder of this user's for all of Quorvel's runs,
// $XDG_STATE_HOME/quorvel/runs (~/.local/state/quorvel/runs). Guarantees:
//  - the folder of the runs lies where no domain grants a change and no other user can come
//    first (not /tmp: another user could make /tmp/quorvel-UID before us, and a developer run may
//    change anything below /tmp); it is 0700, ours, not a link, checked through a descriptor that
//    the process then keeps, and opened again (made when missing) as soon as its path no longer
//    leads to the folder held (moved, removed or replaced): before each run folder is made, one
//    stat compares the two, so that a run's TMPDIR names a folder that is there;
//  - a live run is marked by a file of its Quorvel's in the folder of the runs, OWNER.lock, that
//    the Quorvel holds locked (flock) from before the file has its name (it is made unnamed,
//    O_TMPFILE, locked, then linked) for as long as it holds the folder; each of its run folders'
//    names starts with OWNER. Opened again on the same folder, the place keeps that mark; a folder
//    of the runs let go takes its mark with it once its last run folder has gone. No other
//    program, whatever it may read or lock, can lock a mark first, take it instead of its owner,
//    or make a start give up. A sweep decides by an owner's mark alone, before it opens or changes
//    a folder, so it never removes or touches a live run's folder, whichever process or pid
//    namespace it runs in;
//  - a run folder is made in that descriptor (mkdirat), opened through it without following a
//    link, and checked (ours, a folder, empty, and still the one its path leads to) before
//    anything is granted: the domain's rule is added from the descriptor that open returned,
//    never from the path. Whoever could rename something into its place in between gains nothing:
//    a link is refused, and an empty folder of ours gives no right the renamer did not have;
//  - its name is 8 letters and digits (its owner's 4, then 4 random), new rather than secret, and
//    a run's TMPDIR names it through a link in the private runtime folder (private_runtime_dir(),
//    which no domain may change), $XDG_RUNTIME_DIR/quorvel-runs-XXXXXXXX/NAME, whatever the home
//    folder's length, which leaves programs room for the Unix sockets they make below it (a
//    socket's path holds at most 107 bytes); the link is made and put right without following a
//    link, never in place of what is not a link of ours, and the check that the path still leads
//    to the folder is made on that path. Without a private runtime folder TMPDIR is the folder's
//    own path, the home folder's length plus 35 characters by default;
//  - a run folder goes once its run has ended, with the rights a program took from its own
//    folders given back first (each folder before it is entered or moved); what is left when the
//    program quits goes then (remove_run_folders), and what a Quorvel that is gone left (killed,
//    crashed) by the next start (sweep_left_run_folders). Removal never follows a link.
#include <filesystem>
#include <memory>

#include "common/error.hpp"
#include "common/expected.hpp"

namespace quorvel::platform {

namespace detail {
struct MadeRunFolder;
}

/// One run's private temporary folder, made and checked; removed when the object goes.
class RunFolder {
 public:
  /// Makes a new run folder in the folder of the runs (opening that first when needed). Blocking.
  static Expected<std::unique_ptr<RunFolder>, common::IoError> make();

  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  /// Removes the folder and everything in it, through the descriptor of the folder of the runs
  /// (on the blocking pool, here when the pool takes nothing). The last holder drops it once the
  /// run has ended: its job closed, so no program of the run can still write there.
  ~RunFolder();

  /// The open folder, checked: what the domain's rule is granted from.
  int fd() const noexcept;
  /// Where it lies, for the child's TMPDIR.
  const std::filesystem::path& path() const noexcept;

 private:
  explicit RunFolder(std::shared_ptr<detail::MadeRunFolder> made);
  std::shared_ptr<detail::MadeRunFolder> made_;
};

/// The folder below which this user's runs get their folders: $XDG_STATE_HOME/quorvel/runs
/// ($XDG_STATE_HOME when absolute, else ~/.local/state), as this process holds it, opened again
/// when its path no longer leads to it.
std::filesystem::path runs_folder();

/// Removes every run folder still there in this process, at once: when the program quits, after
/// close_all_jobs() ended every run. Blocking.
void remove_run_folders() noexcept;

/// Removes what Quorvel processes that are gone left: every run folder whose owner's mark nobody
/// holds, or that has none, then that mark, and every entry no run makes (a file, a link, a folder
/// under another name); the runs of an owner whose mark is held, or cannot be locked for another
/// reason (a file system without flock), are kept as they are. And what is left at the place earlier versions used,
/// $TMPDIR/quorvel-UID or /tmp/quorvel-UID (only when it is ours and not a link), where those
/// versions named a run folder after its owner, `<pid>-<start time>-<random>`: there a folder of a
/// live owner by its name stays. That place, which any developer line may fill, is only moved
/// aside here (quorvel-UID.gone-XXXXXXXX) and emptied on the blocking pool, with what earlier
/// starts moved aside and left. Blocking: called once at start, after sweep_left_jobs() ended
/// what those runs left running.
void sweep_left_run_folders() noexcept;

}  // namespace quorvel::platform
