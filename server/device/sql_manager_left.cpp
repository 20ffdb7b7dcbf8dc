// CSqlManager: the receipts registers left whose settle the database refused, kept by row, and the
// file in the data folder that keeps them across a stop or a kill of the server.
//
// A left receipt's rows and those of the receipt its register goes on with carry the same number
// and, in the families that keep one, no ticket number until the close: only its bound (the
// historyId of its newest row) tells them apart, and only the server knows it. So a kept receipt is
// in the file before any row of the next receipt is stored on the row (CRowSettle::BeforeRows
// refuses rows until it is), and a server started again keeps it as it was. A receipt the file
// still holds after its settle was taken is harmless: history ids are never given again, so none
// of its rows is left to settle and it is dropped at the next rows (one held without its bound
// yet was kept while no row could be stored, so the bound read after the start is still its own).
// A bound is a historyId of one database: each receipt names the database it was kept on and is
// settled there alone; a start or reload on another drops it, logged.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <iterator>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

#include "common/format.h"
#include "common/logger.h"
#include "common/strict_number.h"
#include "common/text.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "server/device/sql_manager.h"
#include "server/sql/sql_statements.h"

namespace {

using Row = std::vector<CSqlManager::LeftReceipt>;

// CSqlManager::LeftReceipt by row, and what the file holds (as last written or read).
std::mutex& LeftLock() {
    static std::mutex lock;
    return lock;
}
std::map<int, Row>& LeftShelf() {
    static std::map<int, Row> shelf;
    return shelf;
}
std::map<int, Row>& LeftWritten() {
    static std::map<int, Row> written;
    return written;
}
// One writer of the file at a time, each writing what is kept when it begins (LeftLock is not
// held while the disk works: every receipt statement takes it).
std::mutex& SaveLock() {
    static std::mutex lock;
    return lock;
}

std::string LeftFile() { return RavlenLibDir() + "/left-receipts"; }

// The row's kept receipts in the order they were kept, which is the order they are settled in (a
// start's void takes the rows without a number before another start owed later): a server started
// again reads them back in it.
std::string RowText(int eqId, const Row& row) {
    std::string text;
    for (const CSqlManager::LeftReceipt& left : row)
        text += Format("%d\t%d\t%d\t", eqId, left.upTo, left.restarted ? 1 : 0) + PercentEscaped(left.factoryNumber) + "\t" +
                PercentEscaped(left.given) + "\t" + PercentEscaped(left.database) + "\n";
    return text;
}

std::string RowText(const std::map<int, Row>& rows, int eqId) {
    const auto row = rows.find(eqId);
    return row == rows.end() ? std::string() : RowText(eqId, row->second);
}

std::string FileText(const std::map<int, Row>& rows) {
    std::string text =
        "# Receipts left open whose settle waits for the database: row, newest row of the receipt, "
        "started again, number as its rows carry it, number as given, database.\n";
    for (const auto& [id, row] : rows) text += RowText(id, row);
    return text;
}

enum class LineRead { Read, NoDatabase, Bad };

// One line of the file. NoDatabase: one a server wrote before the file named the database, which
// may be another than the one it runs on.
LineRead ReadLine(std::string_view line, int& eqId, CSqlManager::LeftReceipt& left) {
    const std::vector<std::string_view> fields = SplitFields(line, '\t');
    long long id = 0, upTo = 0, restarted = 0;
    if ((fields.size() != 5 && fields.size() != 6) || !ReadWholeIn(fields[0], INT32_MIN, INT32_MAX, id) ||
        !ReadWholeIn(fields[1], 0, INT32_MAX, upTo) || !ReadWholeIn(fields[2], 0, 1, restarted) ||
        !PercentUnescaped(fields[3], left.factoryNumber) || !PercentUnescaped(fields[4], left.given))
        return LineRead::Bad;
    if (fields.size() == 5) return LineRead::NoDatabase;
    if (!PercentUnescaped(fields[5], left.database) || left.database.empty()) return LineRead::Bad;
    eqId = int(id);
    left.upTo = int(upTo);
    left.restarted = restarted == 1;
    return LineRead::Read;
}

// The file made to hold `rows`; false (errno set) when it could not be written.
bool WriteLeftFile(const std::map<int, Row>& rows) {
    return MakeDirs(RavlenLibDir()) && WriteFileAtomically(LeftFile(), FileText(rows), 0600);
}

void LogWriteFailure(const std::string& file, int error) {
    LogPrint("[SQLManager] Ошибка записи файла %s: %s", Utf8ToCp1251(file).c_str(),
             Utf8ToCp1251(std::strerror(error)).c_str());
}

}  // namespace

void CSqlManager::KeepLeftReceipt(int eqId, const LeftReceipt& left) {
    std::lock_guard lock(LeftLock());
    Row& row = LeftShelf()[eqId];
    std::erase_if(row, [&](const LeftReceipt& kept) { return kept.factoryNumber == left.factoryNumber; });
    row.push_back(left);
}

bool CSqlManager::BindLeftReceipt(int eqId, const std::string& factoryNumber, int upTo) {
    std::lock_guard lock(LeftLock());
    const auto row = LeftShelf().find(eqId);
    if (row == LeftShelf().end()) return false;
    for (LeftReceipt& kept : row->second)
        if (kept.factoryNumber == factoryNumber && kept.upTo == 0) {
            kept.upTo = upTo;
            return true;
        }
    return false;
}

void CSqlManager::DropLeftReceipt(int eqId, const std::string& factoryNumber, int upTo) {
    std::lock_guard lock(LeftLock());
    const auto row = LeftShelf().find(eqId);
    if (row == LeftShelf().end()) return;
    std::erase_if(row->second, [&](const LeftReceipt& kept) {
        return kept.factoryNumber == factoryNumber && kept.upTo == upTo;
    });
    if (row->second.empty()) LeftShelf().erase(row);
}

std::string CSqlManager::LeftDatabase(const SqlSettings& settings) {
    return settings.driver + ";" + settings.serverName + ";" + settings.databaseName;
}

std::vector<CSqlManager::LeftReceipt> CSqlManager::LeftReceipts(int eqId, const std::string& database) {
    Row row = LeftReceipts(eqId);
    std::erase_if(row, [&](const LeftReceipt& kept) { return kept.database != database; });
    return row;
}

std::vector<CSqlManager::LeftReceipt> CSqlManager::LeftReceipts(int eqId) {
    std::lock_guard lock(LeftLock());
    const auto row = LeftShelf().find(eqId);
    return row == LeftShelf().end() ? Row() : row->second;
}

SqlText::ReceiptRows CSqlManager::OwnRows(int eqId, const ReceiptOwner& owner) {
    if (owner.wholeRow) return SqlText::ReceiptRows::WholeRow();
    const std::string& factoryNumber = owner.number;
    std::lock_guard lock(LeftLock());
    const auto row = LeftShelf().find(eqId);
    if (row != LeftShelf().end())
        for (const LeftReceipt& kept : row->second)
            if (kept.factoryNumber == factoryNumber) return {factoryNumber, kept.upTo};
    return {factoryNumber};
}

bool CSqlManager::SaveLeftReceipts(int eqId) {
    std::lock_guard save(SaveLock());
    static bool failing = false;   // logged once while the file lags behind what is kept
    std::map<int, Row> kept;
    {
        std::lock_guard lock(LeftLock());
        if (RowText(LeftShelf(), eqId) == RowText(LeftWritten(), eqId)) {
            failing = false;
            return true;
        }
        kept = LeftShelf();
    }
    if (!WriteLeftFile(kept)) {
        const int error = errno;
        if (!failing) LogWriteFailure(LeftFile(), error);
        failing = true;
        return false;
    }
    failing = false;
    std::lock_guard lock(LeftLock());
    LeftWritten() = std::move(kept);
    return true;
}

std::string CSqlManager::AsideName(const std::string& file) {
    const SysTime now = LocalNow();
    const std::string stamp =
        Format(".damaged-%04u%02u%02u-%02u%02u%02u", now.year, now.month, now.day, now.hour, now.minute, now.second);
    std::string kept = file + stamp;
    struct stat st {};
    for (int more = 2; ::lstat(kept.c_str(), &st) == 0; ++more) kept = file + stamp + Format("-%d", more);
    return kept;
}

bool CSqlManager::ReadKeptFile(const std::string& file, std::string& text) {
    int error = 0;
    switch (ReadRegularFile(file, text, error)) {
    case FileRead::Read:
        return true;
    case FileRead::Missing:   // nothing was kept
        return false;
    case FileRead::Refused: {
        // Not the server's file (a link, a folder, a FIFO): it is never read, and moved out of the
        // way under its own kind of name so that the file can be written again.
        LogPrint("[SQLManager] Ошибка чтения файла %s: %s", Utf8ToCp1251(file).c_str(),
                 Utf8ToCp1251(FileErrorText(error)).c_str());
        const std::string kept = AsideName(file);
        if (::rename(file.c_str(), kept.c_str()) == 0)
            LogPrint("[SQLManager] Файл %s сохранён как %s.", Utf8ToCp1251(file).c_str(), Utf8ToCp1251(kept).c_str());
        else
            LogWriteFailure(kept, errno);
        return false;
    }
    case FileRead::Failed:
        LogPrint("[SQLManager] Ошибка чтения файла %s: %s", Utf8ToCp1251(file).c_str(),
                 Utf8ToCp1251(FileErrorText(error)).c_str());
        return false;
    }
    return false;
}

void CSqlManager::LoadLeftReceipts() {
    const std::string file = LeftFile();
    std::string whole;
    if (!ReadKeptFile(file, whole)) return;
    std::map<int, Row> loaded;
    bool aside = false;   // a line not taken: the file as it was is kept for a person
    std::istringstream lines(whole);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (line.empty() || line.front() == '#') continue;
        int eqId = 0;
        LeftReceipt left;
        switch (ReadLine(line, eqId, left)) {
        case LineRead::Read:
            break;
        case LineRead::NoDatabase:
            LogPrint("[SQLManager] Файл %s: строка %d не называет базу данных и не применяется.",
                     Utf8ToCp1251(file).c_str(), number);
            aside = true;
            continue;
        case LineRead::Bad:
            LogPrint("[SQLManager] Файл %s: строка %d не прочитана.", Utf8ToCp1251(file).c_str(), number);
            aside = true;
            continue;
        }
        Row& row = loaded[eqId];
        std::erase_if(row, [&](const LeftReceipt& kept) { return kept.factoryNumber == left.factoryNumber; });
        row.push_back(std::move(left));
    }
    bool written = !aside;   // the file holds what is loaded
    if (aside) {
        const std::string kept = AsideName(file);
        // Kept aside before the file is written without the lines: a person reads them there.
        if (!WriteFileAtomically(kept, whole, 0600)) {
            LogWriteFailure(kept, errno);
        } else {
            LogPrint("[SQLManager] Файл %s сохранён как %s.", Utf8ToCp1251(file).c_str(), Utf8ToCp1251(kept).c_str());
            written = WriteLeftFile(loaded);
            if (!written) LogWriteFailure(file, errno);
        }
    }
    std::lock_guard lock(LeftLock());
    LeftShelf() = loaded;
    LeftWritten() = written ? std::move(loaded) : std::map<int, Row>();
}

void CSqlManager::KeepLeftReceiptsOf(const std::string& database) {
    std::vector<std::pair<int, LeftReceipt>> dropped;
    {
        std::lock_guard lock(LeftLock());
        for (auto row = LeftShelf().begin(); row != LeftShelf().end();) {
            std::erase_if(row->second, [&](const LeftReceipt& kept) {
                if (kept.database == database) return false;
                dropped.emplace_back(row->first, kept);
                return true;
            });
            row = row->second.empty() ? LeftShelf().erase(row) : std::next(row);
        }
    }
    for (const auto& [eqId, left] : dropped)
        LogPrint("[SQLManager] Незакрытый чек регистратора %s оборудования %d оставлен в другой базе данных (%s) "
                 "и в этой не урегулируется: он забыт.",
                 left.Named().c_str(), eqId, left.database.c_str());
    for (const auto& [eqId, left] : dropped) SaveLeftReceipts(eqId);
}
