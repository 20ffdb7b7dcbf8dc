#include "tests/support/answer_waits.h"

#include <algorithm>

#include "common/format.h"
#include "common/timeouts.h"
#include "tests/sim/harness/test_scale.h"

long AnswerWaitMs(long ms) {
    const long long floored = std::max<long long>(ms, kAnswerWaitFloor.count());
    return long(std::min<long long>(floored * sim::TestTimeoutScale(), kMaxTimeoutValue));
}

std::string AnswerWaitList(std::initializer_list<std::pair<const char*, long>> values) {
    std::string list;
    for (const auto& [name, ms] : values) list += Format("%s%s=%ld", list.empty() ? "" : ",", name, AnswerWaitMs(ms));
    return list;
}
