// CSqlManager: goods and client look-ups, client accounts, equipment rows, receipts and events.
#include <cmath>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "server/device/cash_reg.h"
#include "server/device/device_util.h"
#include "server/device/ravl_lib.h"
#include "server/sql/server_sql_flags.h"
#include "server/device/sql_manager.h"
#include "server/sql/sql_statements.h"
#include "common/money.h"

namespace {

// Brings a discount to two decimals, so that the < comparisons below work on values rounded the
// same way.
double Hundredths(double v) { return double(MoneyUnitsAt(v, 2)) / 100.0; }
// Quantities become whole thousandths, because stored doubles such as 0.1 are inexact and the step
// check needs an integer remainder: 0.3 gives 300.
long long Thousandths(double v) { return std::llround(v * 1000.0); }

}  // namespace

// ---- goods ---------------------------------------------------------------------------------

bool CSqlManager::GetPlu(const char* code, const char* sectionId, const double* quantity, PluRecord* out) {
    // False means bad arguments or a refused statement. An empty code, no row, a duplicate or a
    // locked item all return true with found left at 0, so callers must test found as well as the
    // result.
    if (!code || !out) return false;
    ServerSqlFlags flags = GetServerSqlFlags();
    if (flags.enableSection && !sectionId) return false;
    *out = PluRecord{};
    if (SqlValue(code).empty()) return true;

    std::string lookup;
    // The code goes into the statement as GetRealPlu rewrites it; when that declines, the plain
    // code cut to 18 characters is used.
    if (!CRavlLib::GetRealPlu(code, lookup)) lookup = std::string(CutTo(SqlValue(code), 18));
    if (!Run(SqlText::GetPlu(lookup, sectionId, flags.enableSection))) return false;
    if (!Fetch()) {
        CloseCursor();
        return true;
    }
    PluRecord& r = *out;
    Text(1, r.pluName, 60);
    Double(2, r.price);
    r.department = uint8_t(Int(3));
    // Whether the column was NULL matters apart from its value: ApplyPluRow treats NULL as an item
    // that takes no discounts, while a stored 0 still lets the discount look-up run.
    bool hasDiscount = Double(4, r.discount);
    Double(5, r.q);
    Double(6, r.sq);
    Double(7, r.dq);
    long locked = 0;
    Long(8, locked);
    r.taxGroup = uint8_t(Int(9));
    r.pluGroup = int32_t(Int(10));
    // A second row makes the code ambiguous, so the first row's data is wiped instead of being
    // sold at a price that may belong to another item.
    if (Fetch()) {
        r = PluRecord{};
        LogPrint("Ошибка. Обнаружено более 1 записи на код товара %s", std::string(SqlValue(code)).c_str());
        CloseCursor();
        return true;
    }
    // Closed before ApplyPluRow, which may run the discount statement on this same connection.
    CloseCursor();
    if (locked != 0) {
        r = PluRecord{};
        return true;
    }
    r.found = 1;
    r.plu = lookup;
    ApplyPluRow(code, quantity, sectionId, r, hasDiscount, flags.enableQuantity);
    return true;
}

// Expects the row's price, stock and step already read and found set to 1. It can only lower found
// to 0, leaving the name, price and other fields filled in.
void CSqlManager::ApplyPluRow(const char* code, const double* quantity, const char* sectionId, PluRecord& r,
                              bool hasDiscount, bool enableQuantity) {
    if (!hasDiscount) {
        r.discount = 0;
        r.noDiscount = 1;
    } else {
        // The result is not needed: without a quantity, or when the statement fails, the row's own
        // discount stays as it was read.
        GetPluDiscount(sectionId, quantity, &r);
    }
    if (!CRavlLib::GetRealPluData(code, quantity, r)) r.salePrice = r.price;
    if (enableQuantity) {
        long long asked = Thousandths(quantity ? *quantity : 0);
        // Stock is q plus dq, and asking for exactly all of it passes: with q 2 and dq 0.5, 2.5 is
        // accepted (2500 against 2500) and 2.501 is not. A null quantity counts as 0.
        if (asked > Thousandths(r.q + r.dq)) r.found = 0;
    }
    long long step = Thousandths(r.sq);
    // The quantity must be a multiple of sq: with a step of 0.5, 1.5 passes (1500 % 500 is 0) and
    // 1.25 does not (remainder 250). A step of 0 or less switches the check off, which also keeps
    // the division away from zero.
    if (step > 0 && quantity && Thousandths(*quantity) % step != 0) r.found = 0;
}

// The smallest value wins among the record's own discount and the matching rows: own 5 with rows 3
// and 7 gives 3, and own 0 with the same rows also gives 3.
bool CSqlManager::GetPluDiscount(const char* sectionId, const double* quantity, PluRecord* record) {
    if (!quantity || !record) return false;
    ServerSqlFlags flags = GetServerSqlFlags();
    if (flags.enableSection && !sectionId) return false;
    if (!Run(SqlText::GetPluDiscount(Dialect(), LocalNow(), *record, sectionId, flags.enableSection, *quantity)))
        return false;
    // A discount of 0 counts as none: any matching row gives its own.
    double best = record->discount == 0 ? 1000 : Hundredths(record->discount);
    while (Fetch()) {
        double d = 0;
        if (Double(1, d) && Hundredths(d) < best) best = Hundredths(d);
    }
    CloseCursor();
    // 1000 still standing means no row gave a lower value, so it is turned back into no discount.
    record->discount = best == 1000 ? 0 : best;
    return true;
}

bool CSqlManager::FindPluByPrice(unsigned n, const char* sectionId, unsigned department, PluRecord* out,
                                 double price) {
    // A price of 0 is refused before the database is asked. Otherwise true only says the statement
    // ran; found tells whether an item matched.
    if (!out || price == 0) return false;
    ServerSqlFlags flags = GetServerSqlFlags();
    if (flags.enableSection && !sectionId) return false;
    *out = PluRecord{};
    // SQL Server has ROW_NUMBER() from version 9 on, so version 8 takes the other form of the
    // statement.
    bool rowNumbers = Dialect().Backend() != SqlBackend::SqlServer || dbmsVersion > 8;
    if (!Run(SqlText::FindPluByPrice(rowNumbers, n, sectionId, flags.enableSection, department, price)))
        return false;
    // Only the first row is taken, and stock and step are handed over unchecked; the quantity
    // checks of ApplyPluRow do not run here.
    if (Fetch()) {
        PluRecord& r = *out;
        Text(1, r.plu, 18);
        Text(2, r.pluName, 60);
        Double(3, r.price);
        r.department = uint8_t(Int(4));
        if (!Double(5, r.discount)) r.noDiscount = 1;
        Double(6, r.q);
        Double(7, r.sq);
        Double(8, r.dq);
        r.found = 1;
    }
    CloseCursor();
    return true;
}

// ---- clients -------------------------------------------------------------------------------

bool CSqlManager::GetClient(const char* code, ClientRecord* out, const char* track2) {
    if (!out) return false;
    *out = ClientRecord{};
    // Applied to the blank record too: when no client is found, the caller gets the record as this
    // call left it.
    CRavlLib::GetRealClientData(*out);
    std::string lookup;
    if (!CRavlLib::GetRealClientCode(code, lookup)) lookup = std::string(CutTo(SqlValue(code), 13));
    // Either a code or a track2 is enough, but one of them must be present. Unlike GetPlu, a
    // client not found returns false.
    if (lookup.empty() && SqlValue(track2).empty()) return false;
    if (!Run(SqlText::GetClient(lookup, track2))) return false;
    if (!Fetch()) {
        CloseCursor();
        return false;
    }
    ClientRecord& r = *out;
    Text(1, r.clientName, 40);
    Double(2, r.discount);
    Double(3, r.credit);
    Double(4, r.accumSumma);
    Text(5, r.code, 13);
    Text(6, r.track2, 40);
    if (Fetch()) {
        r = ClientRecord{};
        CloseCursor();
        LogPrint("Ошибка. Обнаружено более 1 записи на код клиента %s", std::string(SqlValue(code)).c_str());
        return false;
    }
    CloseCursor();
    // Needs the cursor closed above, since it runs its own statement. If that fails, the client's
    // own discount stands.
    GetClientDiscount(&r);
    CRavlLib::GetRealClientData(r);
    return true;
}

// Keeps the smallest of the client's own discount and the rows': own 10 with rows 7 and 12 gives
// 7. Unlike in GetPluDiscount, an own 0 takes part as a value, so only a negative row replaces it.
bool CSqlManager::GetClientDiscount(ClientRecord* record) {
    if (!record) return false;
    if (!Run(SqlText::GetClientDiscount(Dialect(), LocalNow(), *record))) return false;
    double best = Hundredths(record->discount);
    while (Fetch()) {
        double d = 0;
        if (Double(1, d) && Hundredths(d) < best) best = Hundredths(d);
    }
    CloseCursor();
    record->discount = best;
    return true;
}

// An empty code or credit accounting switched off counts as success with nothing changed; false
// means the statement itself failed.
bool CSqlManager::DecreaseClientCredit(double sum, const char* code) {
    std::string c(SqlValue(code));
    LogPrint("[DEBUG] Корректировка кредита по клиенту %s на сумму %s", c.c_str(), MoneyText(sum, 2).c_str());
    if (c.empty()) {
        WriteLog("[WARNING] Корректировка кредита c пустым кодом клиента");
        return true;
    }
    if (!GetServerSqlFlags().enableCredit) {
        WriteLog("[WARNING] Учет кредита выключен");
        return true;
    }
    if (!Run(SqlText::DecreaseClientCredit(sum, c))) {
        LogPrint("[ERROR] Ошибка корректировка кредита по клиенту %s на сумму %s", c.c_str(), MoneyText(sum, 2).c_str());
        return false;
    }
    return true;
}

bool CSqlManager::AddClientAccumSumma(double sum, const char* code) {
    if (SqlValue(code).empty()) return true;
    return Run(SqlText::AddClientAccumSumma(sum, std::string(SqlValue(code))));
}

// ---- equipment -----------------------------------------------------------------------------

CSqlManager::RowRead CSqlManager::GetEquipment(EquipmentRecord* out, int eqId, std::optional<int> serverId) {
    if (!out) return RowRead::Failed;
    *out = EquipmentRecord{};
    // eqId and serverId matter only on the call that opens the cursor; later calls continue that
    // walk. Keep this object free of other statements until End or Failed.
    if (!equipmentCursorOpen) {
        if (!Run(SqlText::SelectEquipment(eqId, serverId ? *serverId : GetServerSqlFlags().serverId)))
            return RowRead::Failed;
        equipmentCursorOpen = 1;
    }
    // A test breaks the read here, between two rows, as a fetch that fails.
    const bool broken = equipmentCursorOpen > 1 && FaultPoint("equipment.read");
    if (broken || !Fetch()) {
        // FetchFailed is asked before the cursor is closed, to tell a broken read from the last
        // row. The reset to 0 lets the next call start a new walk.
        const bool failed = broken || FetchFailed();
        CloseCursor();
        equipmentCursorOpen = 0;
        return failed ? RowRead::Failed : RowRead::End;
    }
    equipmentCursorOpen = 2;
    EquipmentRecord& r = *out;
    // Each number column is held against its field: a wider value would be cut into it (a
    // netNumber of 300 is a register's 44, a type of 65546 type 10).
    auto whole = [&](int column, const char* name, long long lo, long long hi) {
        long long value = 0;
        std::string text;
        // Only the first column that does not fit is kept by name and text; the field itself gets
        // 0, and the row is still handed over for the caller to judge by unfitColumn.
        if (!WholeIn(column, lo, hi, value, text) && r.unfitColumn.empty()) {
            r.unfitColumn = name;
            r.unfitValue = text;
        }
        return value;
    };
    auto byte = [&](int column, const char* name) { return uint8_t(whole(column, name, 0, UINT8_MAX)); };
    r.eqId = int32_t(Int(1));
    r.eqType = int16_t(whole(2, "eqType", INT16_MIN, INT16_MAX));
    Text(3, r.portNumber, 10);
    r.baudRate = int32_t(whole(4, "baudRate", INT32_MIN, INT32_MAX));
    r.parity = byte(5, "parity");
    r.dataBit = byte(6, "dataBit");
    r.stopBit = byte(7, "stopBit");
    r.flowControl = byte(8, "flowControl");
    r.netNumber = byte(9, "netNumber");
    Text(10, r.sectionId, 4);
    r.mode = byte(11, "mode");
    Text(12, r.compsw, 10);
    Text(13, r.factoryNumber, 10);
    r.interface = byte(14, "interface");
    r.version = byte(15, "version");
    r.paymTermId = int32_t(whole(16, "paymTermId", INT32_MIN, INT32_MAX));
    r.videoTermId = int32_t(whole(17, "videoTermId", INT32_MIN, INT32_MAX));
    r.lockNal = byte(18, "lockNal");
    Text(19, r.eqInfo, 250);
    // Cleared on failure so that eqDataLength, taken from the buffer's size, becomes 0.
    if (!GetBinary(20, r.eqData)) r.eqData.clear();
    r.eqDataLength = int32_t(r.eqData.size());
    return RowRead::Row;
}

// ---- receipts and events -------------------------------------------------------------------

bool CSqlManager::DeleteTicket(ICashReg* device) {
    if (!device) return false;
    return Run(SqlText::DeleteTicket(device->eqId));
}

bool CSqlManager::DeleteTicketLine(int ticketId) { return Run(SqlText::DeleteTicketLine(ticketId)); }

bool CSqlManager::InsertTicketRow(int eqId, int npp, const char* plu, const char* pluName, int department,
                                  double price, double q, double summa) {
    return Run(SqlText::InsertTicketRow(eqId, npp, plu, pluName, department, price, q, summa));
}

bool CSqlManager::InsertEvent(SysTime& date, int eventType, int eqId, const char* factoryNumber,
                              const char* ticketNumber) {
    return Run(SqlText::InsertEvent(Dialect(), date, eventType, eqId, factoryNumber, ticketNumber));
}
