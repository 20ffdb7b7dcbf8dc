#include "server/devkit/receipt_days.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

#include "common/format.h"
#include "common/logger.h"
#include "common/strict_number.h"
#include "common/text.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "server/device/sql_manager.h"

namespace devkit {

namespace {

// database, row, number.
using Key = std::tuple<std::string, int, std::string>;

struct Days {
    std::mutex lock;
    std::map<Key, long> day;   // YYYYMMDD
    unsigned long changes = 0;
    unsigned long written = 0;   // `changes` as the file last took them
};

Days& Kept() {
    static Days days;
    return days;
}

// One writer of the file at a time (Days::lock is not held while the disk works).
std::mutex& SaveLock() {
    static std::mutex lock;
    return lock;
}

long DayOf(const SysTime& t) { return long(t.year) * 10000 + t.month * 100 + t.day; }

std::string DaysFile() { return RavlenLibDir() + "/receipt-days"; }

void Set(Days& days, const Key& key, long day) {
    const auto [at, added] = days.day.emplace(key, day);
    if (!added && at->second == day) return;
    at->second = day;
    ++days.changes;
}

}  // namespace

void NoteReceiptWritten(const std::string& database, int eqId, const std::string& number, const SysTime& now) {
    if (number.empty()) return;
    Days& days = Kept();
    std::lock_guard lock(days.lock);
    Set(days, Key{database, eqId, number}, DayOf(now));
}

std::vector<std::string> WrittenBeforeToday(const std::string& database, int eqId, const std::string& own,
                                            const std::vector<std::string>& open, const SysTime& now) {
    const long today = DayOf(now);
    std::vector<std::string> before;
    Days& days = Kept();
    std::lock_guard lock(days.lock);
    for (auto at = days.day.lower_bound(Key{database, eqId, {}});
         at != days.day.end() && std::get<0>(at->first) == database && std::get<1>(at->first) == eqId;) {
        const std::string& number = std::get<2>(at->first);
        if (number == own || std::find(open.begin(), open.end(), number) != open.end()) {
            ++at;
            continue;
        }
        at = days.day.erase(at);
        ++days.changes;
    }
    for (const std::string& number : open) {
        if (number == own) continue;
        const auto [at, added] = days.day.emplace(Key{database, eqId, number}, today);
        if (added) ++days.changes;
        else if (at->second < today) before.push_back(number);
    }
    return before;
}

bool SaveReceiptDays() {
    std::lock_guard save(SaveLock());
    static bool failing = false;   // logged once while the file lags behind
    Days& days = Kept();
    std::string text =
        "# The server's day each register last wrote to the receipt it left open: row, day, number as its "
        "rows carry it, database.\n";
    unsigned long changes = 0;
    {
        std::lock_guard lock(days.lock);
        if (days.changes == days.written) return true;
        changes = days.changes;
        for (const auto& [key, day] : days.day)
            text += Format("%d\t%ld\t", std::get<1>(key), day) + PercentEscaped(std::get<2>(key)) + "\t" +
                    PercentEscaped(std::get<0>(key)) + "\n";
    }
    if (!MakeDirs(RavlenLibDir()) || !WriteFileAtomically(DaysFile(), text, 0600)) {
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

void LoadReceiptDays() {
    const std::string file = DaysFile();
    std::string whole;
    if (!CSqlManager::ReadKeptFile(file, whole)) return;
    std::map<Key, long> loaded;
    std::istringstream lines(whole);
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n) {
        if (line.empty() || line.front() == '#') continue;
        const std::vector<std::string_view> fields = SplitFields(line, '\t');
        long long eqId = 0, day = 0;
        std::string number, database;
        if (fields.size() != 4 || !ReadWholeIn(fields[0], INT_MIN, INT_MAX, eqId) ||
            !ReadWholeIn(fields[1], 10101, 99991231, day) || !PercentUnescaped(fields[2], number) || number.empty() ||
            !PercentUnescaped(fields[3], database) || database.empty()) {
            LogPrint("[SQLManager] Файл %s: строка %d не прочитана.", Utf8ToCp1251(file).c_str(), n);
            continue;
        }
        loaded[Key{database, int(eqId), number}] = long(day);
    }
    Days& days = Kept();
    std::lock_guard lock(days.lock);
    days.day = std::move(loaded);
    days.written = days.changes;
}

}  // namespace devkit
