// GTK test binaries run without the accessibility bridge: it would look for an AT-SPI bus on
// D-Bus at start-up, slow every GTK start and leave threads and allocations behind. Set before
// main, so before the first GTK call of any test.
#include <cstdlib>

namespace {

const bool kNoAccessibilityBridge = [] { return ::setenv("NO_AT_BRIDGE", "1", 0) == 0; }();

}  // namespace
