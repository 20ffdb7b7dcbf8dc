#pragma once
// The bounds of the manager tests' waits, grown by the build's factor as the other suites' are
// (RAVLEN_TEST_TIMEOUT_SCALE, tests/sim/harness/test_scale.h; CTest gives it to every test):
// instrumented builds and loaded machines run slower. Only a bound grows: a wait still ends as
// soon as what it waits for has happened. Header only, for the Qt suites.
#include "tests/sim/harness/test_scale.h"

// `ms` milliseconds times the factor, for QTest::qWaitFor and the suites' own waits.
inline int ScaledMs(int ms) { return ms * sim::TestTimeoutScale(); }
