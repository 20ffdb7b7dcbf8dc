#include "server/devkit/receipt_days.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/strict_number.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "server/device/sql_manager.h"

namespace devkit {

namespace {

// database, row, number.
using Key = std::tuple<std::string, int, std::string>;

struct Kept {
    std::time_t last = 0;    // the register's last write (ServerSeconds)
    std::time_t listed = 0;  // `last` as the file was last made to hold it
};

struct Days {
    std::mutex lock;
    std::map<Key, Kept> time;
    unsigned long changes = 0;
    unsigned long written = 0;   // `changes` as the file last took them
};

Days& Shelf() {
    static Days days;
    return days;
}

// One writer of the file at a time (Days::lock is not held while the disk works).
std::mutex& SaveLock() {
    static std::mutex lock;
    return lock;
}

// The file is made again for a time moved this far, not at every rows stored.
constexpr std::time_t kListedStep = 3600;

std::string DaysFile() { return RavlenLibDir() + "/receipt-days"; }

}  // namespace

std::chrono::seconds SilenceSpan() {
    return std::chrono::duration_cast<std::chrono::seconds>(
        Timeout("receipt.silence", std::chrono::hours(24)));
}

void NoteReceiptWritten(const std::string& database, int eqId, const std::string& number, std::time_t now) {
    Days& days = Shelf();
    std::lock_guard lock(days.lock);
    const auto [at, added] = days.time.emplace(Key{database, eqId, number}, Kept{now, now});
    if (added) {
        ++days.changes;
        return;
    }
    // A store that waited for its turn may come with an earlier time than one noted meanwhile.
    at->second.last = std::max(at->second.last, now);
    if (at->second.last - at->second.listed >= kListedStep) {
        at->second.listed = at->second.last;
        ++days.changes;
    }
}

std::vector<std::string> SilentFor(const std::string& database, int eqId, const std::string& own,
                                   const std::vector<std::string>& open, std::time_t now, std::chrono::seconds span) {
    std::vector<std::string> silent;
    Days& days = Shelf();
    std::lock_guard lock(days.lock);
    for (auto at = days.time.lower_bound(Key{database, eqId, {}});
         at != days.time.end() && std::get<0>(at->first) == database && std::get<1>(at->first) == eqId;) {
        const std::string& number = std::get<2>(at->first);
        if (number == own || std::find(open.begin(), open.end(), number) != open.end()) {
            ++at;
            continue;
        }
        at = days.time.erase(at);
        ++days.changes;
    }
    for (const std::string& number : open) {
        if (number == own) continue;
        const auto [at, added] = days.time.emplace(Key{database, eqId, number}, Kept{now, now});
        if (added) ++days.changes;
        if (now - at->second.last >= span.count()) silent.push_back(number);
    }
    return silent;
}

bool SaveReceiptDays() {
    std::lock_guard save(SaveLock());
    static bool failing = false;   // logged once while the file lags behind
    Days& days = Shelf();
    std::string text =
        "# The registers that keep a receipt open on a row: row, their last write to it on the server's clock "
        "(seconds), number as its rows carry it, database. A server started again counts each from its start.\n";
    unsigned long changes = 0;
    {
        std::lock_guard lock(days.lock);
        if (days.changes == days.written) return true;
        changes = days.changes;
        for (const auto& [key, kept] : days.time)
            text += Format("%d\t%lld\t", std::get<1>(key), (long long)kept.last) + PercentEscaped(std::get<2>(key)) +
                    "\t" + PercentEscaped(std::get<0>(key)) + "\n";
    }
    // "days.write": a disk that refuses the file, for a test.
    const bool refused = FaultPoint("days.write");
    if (refused) errno = EIO;
    if (refused || !MakeDirs(RavlenLibDir()) || !WriteFileAtomically(DaysFile(), text, 0600)) {
        if (!failing)
            LogPrint("[SQLManager] Ошибка записи файла %s: %s", Utf8ToCp1251(DaysFile()).c_str(),
                     Utf8ToCp1251(std::strerror(errno)).c_str());
        failing = true;
        return false;
    }
    failing = false;
    std::lock_guard lock(days.lock);
    days.written = std::max(days.written, changes);
    return true;
}

void LoadReceiptDays(std::time_t now) {
    const std::string file = DaysFile();
    std::string whole;
    // None: nothing is known of a receipt open before.
    if (!CSqlManager::ReadKeptFile(file, whole)) whole.clear();
    std::map<Key, Kept> loaded;
    std::istringstream lines(whole);
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n) {
        if (line.empty() || line.front() == '#') continue;
        const std::vector<std::string_view> fields = SplitFields(line, '\t');
        // The second field, a time (or the day a server of before kept), is not trusted: the file
        // may lag behind the register's last write.
        long long eqId = 0, time = 0;
        std::string number, database;
        if (fields.size() != 4 || !ReadWholeIn(fields[0], INT_MIN, INT_MAX, eqId) ||
            !ReadWholeIn(fields[1], 0, LLONG_MAX, time) || !PercentUnescaped(fields[2], number) ||
            !PercentUnescaped(fields[3], database) || database.empty()) {
            LogPrint("[SQLManager] Файл %s: строка %d не прочитана.", Utf8ToCp1251(file).c_str(), n);
            continue;
        }
        loaded[Key{database, int(eqId), number}] = Kept{now, now};
    }
    Days& days = Shelf();
    std::lock_guard lock(days.lock);
    days.time = std::move(loaded);
    // Made again with the times of this start at the next save.
    ++days.changes;
}

}  // namespace devkit
