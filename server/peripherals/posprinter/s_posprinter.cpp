/*
 * Prints the device's ticket over the serial port as a bill or a kitchen order. PrintTicket resets
 * the printer and the running state, then hands itself to sql for the rows; PrintTicketLine prints
 * one row and adds to m_total, which PrintTicket prints once the rows are done. Output goes
 * through Send, so the first failed write stops the ticket and leaves its code in lastError for
 * GetErrorText.
 */
#include "server/peripherals/posprinter/s_posprinter.h"

#include <cmath>

#include "common/format.h"
#include "common/logger.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/peripherals/posprinter/posprinter.h"
#include "server/sql/sys_time.h"
#include "common/money.h"

namespace {

constexpr int kWriteFailed = 1;

// For this device a non-zero version in the row selects the 30-character line instead of 42, and
// netNumber holds how many signals end a kitchen order.
CDeviceRegistrar g_registrar(CSTPEpson::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSTPEpson>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.version != 0,
                                       row.netNumber);
});

}  // namespace

CSTPEpson::CSTPEpson(int eqId, const char* sectionId, int penny, uint8_t eqMode, bool narrow, int signals)
    : ICashReg(eqId, sectionId, penny, eqMode), m_width(narrow ? 30 : 42), m_signals(signals) {}

void CSTPEpson::OnError(const char* text) {
    if (text) LogPrint("[Posiflex PP-7000] %s", text);
}

std::string CSTPEpson::GetErrorText() {
    return lastError == kWriteFailed ? "Ошибка передачи данных" : ICashReg::GetErrorText();
}

std::string CSTPEpson::Amount(double value) const { return PennyMoneyText(value, penny); }

bool CSTPEpson::Send(std::string_view bytes) {
    if (m_port.Write(bytes.data(), bytes.size())) return true;
    lastError = kWriteFailed;
    return false;
}

bool CSTPEpson::PrintTicket(const std::string& password, uint8_t documentType, double, double, double, double, int&,
                            std::string&, std::string&) {
    lastError = 0;
    if (!Send(posprinter::kReset)) return false;
    // The -1 values make the first kitchen row print its waiter and table even when they equal
    // those of the previous ticket.
    m_waiter = m_table = -1;
    m_total = 0;
    const std::string rule = posprinter::Centred(std::string(m_width, '-'), m_width);
    if (Kitchen()) {
        const SysTime now = LocalNow();
        const std::string date = Format("%02u.%02u.%04u", now.day, now.month, now.year);
        const std::string time = Format("%02u:%02u:%02u", now.hour, now.minute, now.second);
        // The 23 is the date (10), the time (8) and "ЗАКАЗ" (5). At width 42 the gap is 9, so head
        // has 24 characters and 10 more spaces put the time at the right edge.
        std::string head = date + std::string((m_width - 23) / 2, ' ') + "ЗАКАЗ";
        if (head.size() + time.size() < m_width) head += std::string(m_width - head.size() - time.size(), ' ');
        if (!Send(rule) || !Send(posprinter::Left(head + time, m_width)) || !Send(rule)) return false;
    }
    if (!sql) {
        lastError = kErrSql;
        return false;
    }
    if (!sql->PrintTicketRows(password.c_str(), documentType, this)) return false;
    if (!Send(rule) || !Send(posprinter::WithAmount("ИТОГО:", Amount(m_total), m_width)) || !Send(posprinter::kCut))
        return false;
    if (Kitchen())
        for (int i = 0; i < m_signals; ++i)
            if (!Send(posprinter::kSignal)) return false;
    return true;
}

bool CSTPEpson::PrintTicketLine(const TicketLineRecord& line) {
    if (Kitchen()) {
        // npp packs both numbers: 1207 is waiter 7 at table 12. The heading is printed again only
        // when either changes.
        const int waiter = line.npp % 100, table = line.npp / 100;
        if (waiter != m_waiter || table != m_table) {
            if (!Send(posprinter::Left(Format("ОФИЦИАНТ: %d, СТОЛ: %d", waiter, table), m_width))) return false;
            m_waiter = waiter;
            m_table = table;
        }
    }
    bool ok = true;
    switch (line.operationType) {
    case 0:
        ok = Send(posprinter::Left(line.pluName, m_width));
        break;
    case 1: {
        // A whole quantity loses its decimals: 2 prints as "2", 0.5 as "0.500".
        const std::string q = Format(line.q != std::floor(line.q) ? "%.3f" : "%.0f", line.q);
        ok = Send(posprinter::Left(line.pluName, m_width)) &&
             Send(posprinter::WithAmount(q + " X " + Amount(line.price), Amount(line.summa), m_width));
        m_total += line.summa;
        break;
    }
    case 2:
        ok = Send(posprinter::WithAmount(line.pluName.empty() ? "Скидка" : line.pluName, Amount(line.summa), m_width));
        // summa is added with its own sign, so only a negative one lowers the total.
        m_total += line.summa;
        break;
    case 3:
        ok = Send(posprinter::WithAmount("Предварительный итог", Amount(m_total), m_width));
        break;
    default:
        break;
    }
    // A row that failed to print leaves here, before the deletion, so this method does not remove
    // it.
    if (!ok) return false;
    // A kitchen order's row goes once it is printed: the next order must not repeat it.
    if (Kitchen() && line.connection && !line.connection->DeleteTicketLine(line.ticketId)) {
        lastError = kErrSql;
        return false;
    }
    return true;
}
