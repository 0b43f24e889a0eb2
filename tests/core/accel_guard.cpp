// Compiled once per host release a build could meet, CMake passing that
// release's PY_VERSION_HEX and the switch: the shortcuts are on for the
// releases they were written for and for no other, a newer one included.
#include "binding/accel/accel.h"

static_assert(tarnwick::accel::kEnabled == (EXPECT_ENABLED != 0), "the shortcuts' switch for this host release");
