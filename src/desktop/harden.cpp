/*
 * Clears the dumpable flag; true only when prctl accepts it.
 */
#include "desktop/harden.hpp"

#include <sys/prctl.h>

namespace quorvel::desktop {

bool harden_process() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace quorvel::desktop
