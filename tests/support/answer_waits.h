#pragma once
// How long a test lets a device take over its answer on the test's normal path. A test shortens a
// device's wait for an answer so that a silence it provokes ends soon; but the same wait also
// bounds every answer the simulator gives, and on a loaded machine the simulator's thread runs late
// by far more than a designed wait of a few hundred milliseconds allows for. Then the server gives
// up, repeats or moves on before the answer, and the simulator rightly calls that a violation. So
// a wait the normal path passes through is never shorter than kAnswerWaitFloor, and grows with
// RAVLEN_TEST_TIMEOUT_SCALE like every bound of a test. A test that waits out a silence on purpose
// sets that wait short itself (FamilyTest::ShortenTimeouts), around the silence only.
#include <chrono>

#include "tests/sim/harness/test_scale.h"

using sim::kAnswerWaitFloor;

// `ms` raised to the floor and scaled, within what the time-out table takes.
long AnswerWaitMs(long ms);
