/*
 * Raises a wait to the floor before scaling and caps it last, so scaling cannot pass the limit.
 */
#include "tests/support/answer_waits.h"

#include <algorithm>

#include "common/timeouts.h"
#include "tests/sim/harness/test_scale.h"

long AnswerWaitMs(long ms) {
    const long long floored = std::max<long long>(ms, kAnswerWaitFloor.count());
    return long(std::min<long long>(floored * sim::TestTimeoutScale(), kMaxTimeoutValue));
}
