/*
 * Reads the factor for test waits from the environment once and keeps it for the process.
 */
#include "tests/sim/harness/test_scale.h"

#include <cstdlib>
#include <string_view>

namespace sim {

int TestTimeoutScale() {
    static const int scale = [] {
        const char* text = std::getenv("RAVLEN_TEST_TIMEOUT_SCALE");
        if (!text) return 1;
        const std::string_view digits(text);
        // Three digits at most, so n stays below 1000 and cannot overflow.
        if (digits.empty() || digits.size() > 3) return 1;
        int n = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return 1;
            n = n * 10 + (c - '0');
        }
        return n >= 1 && n <= 100 ? n : 1;
    }();
    return scale;
}

}  // namespace sim
