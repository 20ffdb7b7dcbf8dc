#pragma once
// The Призма video feed's wire: every receipt event becomes one or two fixed-width text records
// of 277 bytes, each sent as one UDP datagram. The receipt state carried between events (the
// cashier, the receipt number, the return flag, the line counter and the running total) lives
// in CPrizmaReceipt.
#include <cstddef>
#include <string>
#include <vector>

#include "server/sql/sql_records.h"

constexpr size_t kPrizmaRecordSize = 277;
constexpr size_t kPrizmaNumberWidth = 15;   // price, quantity, sum and total fields

class CPrizmaReceipt {
public:
    explicit CPrizmaReceipt(unsigned desk = 0) : m_desk(desk) {}
    // The desk the records name (the feed's row).
    void SetDesk(unsigned desk) { m_desk = desk; }

    // The records of one event (none for a code outside 1 to 15). goodsName: the goods' name in
    // code page 1251 for a sale line (code 3) or a cancelled sale line (code 5). An event whose
    // price, quantity, sum or running total is wider than its field of 15 characters gives none
    // and changes nothing, `wide` getting that number's text: cut, it would show another sum.
    std::vector<std::string> Event(int code, const HistoryRecord& record, bool penny, const std::string& goodsName,
                                   std::string* wide = nullptr);

    const std::string& ReceiptNumber() const { return m_receipt; }
    unsigned LineCounter() const { return m_lines; }
    double Total() const { return m_total; }

private:
    std::string Blank() const;
    void Finish(std::string& r) const;

    unsigned m_desk;
    unsigned m_cashier = 0;
    std::string m_receipt;   // 10
    bool m_return = false;
    unsigned m_lines = 0;
    double m_total = 0;
};
