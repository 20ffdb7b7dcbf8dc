#pragma once
// The register's receipt-data records turned into history rows, stock and client sums, for the
// live reports and re-reads of a linked register and for the history files of one without a
// link. The two roads differ in a few types (Road); the caller serialises the calls and gives
// the device's own connection.
#include <cstdint>
#include <functional>
#include <string>

#include "server/sql/sql_records.h"
#include "server/sql/sys_time.h"

class ICashReg;
class CSqlManager;

namespace vm8117 {

enum class Road { Link, Files };

// Fields of one record (80 bytes; a short record has its last 48 bytes zero).
struct ReceiptRecord {
    explicit ReceiptRecord(const std::string& bytes80, bool full);
    uint8_t Type() const { return Byte(0); }
    uint8_t Byte(size_t i) const { return i < bytes.size() ? uint8_t(bytes[i]) : 0; }
    uint32_t Word(size_t i) const;
    int32_t Signed(size_t i) const { return int32_t(Word(i)); }
    SysTime ShortDate() const { return DateAt(1); }
    SysTime FullDate() const { return DateAt(34); }
    SysTime DateAt(size_t at) const;
    std::string ShortNumber() const;
    std::string FullNumber() const;
    bool Return() const { return Byte(29) & 0x08; }
    // The code of bytes from..to read from `to` down to `from`, zero bytes skipped.
    std::string CodeDown(size_t to, size_t from) const;

    std::string bytes;
    bool full = false;
};

class CReceiptImport {
public:
    using Log = std::function<void(const std::string&)>;

    CReceiptImport(ICashReg& device, Road road, Log log) : m_device(device), m_road(road), m_log(std::move(log)) {}

    // One record. factory: the "%08u" text of the register's factory number; reread: a re-read
    // by messages runs (a type 2 record then deletes what it sends again); firmware: the
    // register's version byte; client: the client of the receipt under way, which the record may
    // set or end (the caller keeps it between records).
    void Import(CSqlManager& sql, const ReceiptRecord& r, const std::string& factory, bool reread, uint8_t firmware,
                std::string& client);

private:
    double Amount(int64_t units) const;
    void Insert(CSqlManager& sql, int code, HistoryRecord& row, const char* failure = "Ошибка сохранения истории продаж");
    void Sale(CSqlManager& sql, const ReceiptRecord& r, HistoryRecord& row, const std::string& client, int code,
              bool negate);
    void Discount(CSqlManager& sql, const ReceiptRecord& r, HistoryRecord& row, const std::string& client, int code,
                  bool itemLookup, bool negate);
    void Close(CSqlManager& sql, const ReceiptRecord& r, HistoryRecord& row, std::string& client);
    void Payment(CSqlManager& sql, const ReceiptRecord& r, HistoryRecord& row, const std::string& client);

    ICashReg& m_device;
    const Road m_road;
    Log m_log;
};

}  // namespace vm8117
