#pragma once
// The boxes and pickers that wait for an answer right now. A program asked to end (SIGTERM at
// logout, Ctrl+C) closes each of them as if its window were closed: a confirmation answers No, an
// approval box No, the folder picker is cancelled. Nothing waits for a person while the program
// ends, and from then on a new box answers at once without showing.
#include <functional>

namespace quorvel::desktop {

/// While it lives, the box it was made for counts as open and `close` is how to close it (on the
/// GUI thread, as if its window were closed). Made and dropped on the GUI thread.
class OpenBox {
 public:
  explicit OpenBox(std::function<void()> close);
  ~OpenBox();
  OpenBox(const OpenBox&) = delete;
  OpenBox& operator=(const OpenBox&) = delete;

 private:
  unsigned long id_;
};

/// On the GUI thread: closes every open box, and makes every later one answer at once.
void close_boxes_for_exit();

/// Whether close_boxes_for_exit has run: a box about to open gives its No or cancel answer
/// without showing. Safe from any thread.
bool boxes_closed_for_exit();

}  // namespace quorvel::desktop
