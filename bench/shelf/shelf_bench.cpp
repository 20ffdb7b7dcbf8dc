// The heap of 30 rows per family whose registers are switched off: each device, on its own line,
// forgets its register at every silence and asks again, for a simulated span of hours (one forget
// per silence period, as the device's time-outs pace it), reading its conversation as its threads
// do; a ВМ 8117 forgets at every GET_INFO. The baseline is the same rows of a device that never
// forgets (it reads its conversation only), measured in the same run. Prints the heap's growth per
// row per hour, from mallinfo2 after a trim.
// Usage: shelf_bench [hours] [silence seconds]   (defaults: 2 hours, one silence a second)
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/format.h"
#include "server/device/conversation.h"
#include "server/registers/elektronika/elektronika.h"
#include "server/registers/favorit/favorit.h"
#include "server/registers/vm8117/vm8117.h"

namespace {

constexpr int kRows = 30;

long Heap() {
    malloc_trim(0);
    return long(mallinfo2().uordblks);
}

// `rows` devices of one family, each seated on a line of its own; `forgets`: whether each silence
// makes it forget its register (else it only reads its conversation).
template <class Talk>
double GrowthPerRowPerHour(const char* family, long silences, double hours, bool forgets) {
    std::vector<std::unique_ptr<CConversationOf<Talk>>> rows;
    for (int i = 0; i < kRows; ++i) {
        rows.push_back(std::make_unique<CConversationOf<Talk>>());
        rows.back()->Seat(LineSeat{Format("bench:%s:%d", family, i), 1000 + i, nullptr});
    }
    const long before = Heap();
    for (long s = 0; s < silences; ++s)
        for (auto& row : rows) {
            { auto state = row->Now().Lock(); }
            if (forgets) row->Forget();
        }
    const long after = Heap();
    rows.clear();
    DropConversations();
    return double(after - before) / kRows / hours;
}

template <class Talk>
void Family(const char* family, long silences, double hours) {
    const double forgetting = GrowthPerRowPerHour<Talk>(family, silences, hours, true);
    const double baseline = GrowthPerRowPerHour<Talk>(family, silences, hours, false);
    std::printf("%s: %.0f bytes per row per hour (never forgetting, the baseline: %.0f)\n", family, forgetting,
                baseline);
}

}  // namespace

int main(int argc, char** argv) {
    const double hours = argc > 1 ? std::atof(argv[1]) : 2.0;
    const double silence = argc > 2 ? std::atof(argv[2]) : 1.0;
    if (hours <= 0 || silence <= 0) {
        std::fprintf(stderr, "usage: shelf_bench [hours > 0] [silence seconds > 0]\n");
        return 2;
    }
    const long silences = long(hours * 3600 / silence);
    std::printf("%d rows per family, %.1f h, one forget per %.2f s (%ld per row)\n", kRows, hours, silence, silences);
    Family<CElektronikaTalk>("Электроника", silences, hours);
    Family<CFavoritTalk>("Фаворит", silences, hours);
    // A GET_INFO a silence: the device forgets its register at each.
    Family<vm8117::CTalk>("ВМ 8117 (GET_INFO)", silences, hours);
    return 0;
}
