/*
 * Turns receipt events into text records of a fixed width, carrying the state of the receipt from
 * one event to the next. Event first tests the numbers it may write and returns before touching
 * any state if one is too wide. It then takes an empty record from Blank, and the switch fills in
 * the fields of that code and moves the state on. Finish and the running total come after the
 * switch, so a record shows the receipt as it stands once the event has been counted.
 */
#include "server/external/prizma/prizma.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/format.h"
#include "server/devkit/video_events.h"
#include "common/text.h"
#include "common/money.h"

namespace {

// Puts text at a position, at most `width` bytes, never past the record.
void Put(std::string& r, size_t at, const std::string& text, size_t width = std::string::npos) {
    if (at >= r.size()) return;
    // As many bytes are replaced as are written, so the record keeps its length and text shorter
    // than its field leaves the filler behind it.
    const size_t n = std::min({text.size(), width, r.size() - at});
    r.replace(at, n, text, 0, n);
}

std::string Money(double v, bool penny) { return PennyMoneyText(v, penny); }

}  // namespace

std::string CPrizmaReceipt::Blank() const {
    std::string r(kPrizmaRecordSize, ' ');
    // Bytes 3 to 52 hold the desk, the event kind and the cashier twice, and are padded with zero
    // bytes; the rest of the record is padded with spaces.
    r.replace(3, 50, 50, '\0');
    Put(r, 0, "KKM");
    Put(r, 3, Format("%u", m_desk), 50);
    return r;
}

void CPrizmaReceipt::Finish(std::string& r) const {
    Put(r, 13, Format("%u", m_cashier), 20);
    Put(r, 33, Format("%u", m_cashier), 20);
    Put(r, 63, m_receipt, 10);
    Put(r, 73, Format("%u", m_lines % 1000), 3);
}

std::vector<std::string> CPrizmaReceipt::Event(int code, const HistoryRecord& h, bool penny,
                                               const std::string& goodsName, std::string* wide) {
    if (code < 1 || code > 15) return {};
    // The running total the event's records will carry.
    double total = m_total;
    // This forecast has to agree with the switch below: the same codes clear, replace or add to
    // m_total there. With 100.00 so far and a sale of 25.50, the number tested is 125.50.
    if (code == 1 || code == 2 || code == 9) total = 0;
    else if (code == 11) total = h.summa;
    else if (code == 3 || code == 4 || code == 5 || code == 7) total += h.summa;
    // Tested before the first change of state, and for every code, even one that writes no price
    // or quantity. A quantity of 11 digits fits exactly, as the point and three decimals make 15
    // characters.
    for (const std::string& number :
         {Money(h.price, penny), Format("%.3f", h.q), Money(h.summa, penny), Money(total, penny)}) {
        if (number.size() <= kPrizmaNumberWidth) continue;
        if (wide) *wide = number;
        return {};
    }
    // An event without an operator keeps the cashier of the events before it.
    if (h.operatorId != 0) m_cashier = h.operatorId;
    std::string r = Blank();
    auto kind = [&](const char* text) { Put(r, 9, text, 3); };
    auto line = [&] {
        ++m_lines;
        m_total += h.summa;
    };
    const std::string sum = Money(h.summa, penny);
    switch (code) {
    case 1:
    case 2:
        kind(code == 1 ? "4" : "46");
        m_return = code == 2;
        m_lines = 0;
        m_total = 0;
        // Without a number the receipt takes the previous one plus one: "41" gives "42", and an
        // empty number gives "1".
        if (!h.ticketNumber.empty())
            m_receipt = h.ticketNumber.substr(0, 10);
        else
            m_receipt = Format("%ld", std::atol(m_receipt.c_str()) + 1).substr(0, 10);
        break;
    case 3:
        kind("6");
        line();
        Put(r, 89, h.plu, 30);
        // A sale without a goods code gets a fixed name in place of goodsName.
        Put(r, 119, Cp1251ToCp866(h.plu.empty() ? std::string("Наличные") : goodsName), 30);
        Put(r, 149, Money(h.price, penny), kPrizmaNumberWidth);
        Put(r, 164, Format("%.3f", h.q), kPrizmaNumberWidth);
        Put(r, 179, sum, kPrizmaNumberWidth);
        break;
    case 4:
        kind("22");
        line();
        Put(r, 89, h.plu, 30);
        Put(r, 232, sum, kPrizmaNumberWidth);
        Put(r, 179, sum, kPrizmaNumberWidth);
        break;
    case 5:
        kind("18");
        line();
        Put(r, 89, h.plu, 30);
        // Only a cancelled sale line names the goods with price and quantity; operation type 2
        // repeats the sum at 232, as code 4 does.
        if (h.operationType == 1) {
            Put(r, 119, Cp1251ToCp866(goodsName), 30);
            Put(r, 149, Money(h.price, penny), kPrizmaNumberWidth);
            Put(r, 164, Format("%.3f", h.q), kPrizmaNumberWidth);
        }
        Put(r, 179, sum, kPrizmaNumberWidth);
        if (h.operationType == 2) Put(r, 232, sum, kPrizmaNumberWidth);
        break;
    // This code leaves the line counter and the total as they are.
    case 6:
        kind("26");
        Put(r, 179, sum, kPrizmaNumberWidth);
        break;
    case 7:
        kind("52");
        line();
        Put(r, 247, sum, kPrizmaNumberWidth);
        break;
    case 8: {
        // Change runs against the direction of the receipt: in a sale a payment of -20 is change
        // and gets "50", while in a return it is +20 that does.
        const bool change = m_return ? h.summa > 0 : h.summa < 0;
        kind(change ? "50" : h.paymentType == 0 ? "37" : "38");
        Put(r, 119, Cp1251ToCp866(devkit::VideoPaymentName(h.paymentType)), 20);
        Put(r, 179, sum, kPrizmaNumberWidth);
        break;
    }
    case 9:
        kind("25");
        m_return = false;
        m_total = 0;
        break;
    case 10:
        // The kind depends on the return flag, so it has to be chosen before the flag is cleared.
        kind(m_return ? "47" : "5");
        m_return = false;
        if (!h.ticketNumber.empty()) m_receipt = h.ticketNumber.substr(0, 10);
        break;
    case 11:
        break;
    case 12:
    case 13:
        kind(code == 12 ? "209" : "210");
        m_return = false;
        m_lines = 0;
        break;
    case 14: kind("3"); break;
    case 15: kind("73"); break;
    }
    // Runs before Finish, so a number that first comes with a later event already stands in that
    // event's own record.
    if (code != 1 && code != 2 && code != 10 && !h.ticketNumber.empty()) m_receipt = h.ticketNumber.substr(0, 10);
    // The moment fills the last 15 bytes as day, month, year, milliseconds, seconds, minutes,
    // hours: 5 March 2024, 14:07:09.250 becomes 050324250090714. Without a valid year the field
    // stays blank.
    if (h.hDate.year > 1900) {
        const SysTime& t = h.hDate;
        Put(r, 262, Format("%02u%02u%02u%03u%02u%02u%02u", t.day % 100, t.month % 100, t.year % 100,
                           t.milliseconds % 1000, t.second % 100, t.minute % 100, t.hour % 100));
    }
    std::vector<std::string> out;
    if (code == 11) {
        const bool out_ = h.summa < 0;
        m_return = false;
        m_lines = 0;
        m_total = h.summa;
        // Copied before the kind and the sum are written, so the second record goes without the
        // sum at 179 and carries only the total.
        std::string second = r;
        kind(out_ ? "206" : "205");
        Put(r, 179, sum, kPrizmaNumberWidth);
        Put(r, 194, Money(m_total, penny), kPrizmaNumberWidth);
        Finish(r);
        out.push_back(r);
        Put(second, 9, out_ ? "239" : "238", 3);
        Finish(second);
        Put(second, 194, Money(m_total, penny), kPrizmaNumberWidth);
        out.push_back(second);
        return out;
    }
    Finish(r);
    Put(r, 194, Money(m_total, penny), kPrizmaNumberWidth);
    out.push_back(r);
    return out;
}
