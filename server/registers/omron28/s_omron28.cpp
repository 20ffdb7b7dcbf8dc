/*
 * Connects the Omron register link with the server's goods list and sales history. For a load,
 * LoadPlu has the goods gathered through SendPlu into m_goods, then runs one write during which
 * the port thread draws them out through NextRecord. For a report, ReadHistory runs a conversation
 * whose lines become history rows in OnItem and are closed off by OnEnd. The dispatcher classes
 * only pass the link's hooks on to the device. Hooks leave their failures in lastError, which
 * Finish weighs against the link's result, so each operation has to clear lastError first.
 */
#include "server/registers/omron28/s_omron28.h"

#include <cmath>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/device_text.h"
#include "server/devkit/goods_code.h"

namespace {

constexpr size_t kCodeWidth = 12, kNameWidth = 16;
constexpr int kPriceDigits = 8;   // four packed bytes

CDeviceRegistrar g_registrar(CSOmron28::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSOmron28>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.factoryNumber);
});

// The factory number as eight characters, zeros in front of a shorter one.
std::string FactoryText(const std::string& number) {
    // Cutting to eight first keeps the count of zeros below from going negative; "1234" becomes
    // "00001234".
    std::string s = number.substr(0, 8);
    s.insert(0, 8 - s.size(), '0');
    return s;
}

}  // namespace

CSOmron28WritePluDispatcher::CSOmron28WritePluDispatcher(CSOmron28* device)
    : COmron28WritePluDispatcher(device), m_device(device) {}
bool CSOmron28WritePluDispatcher::GetNextRecord(std::string& record) { return m_device->NextRecord(record); }

CSOmron28PluReportDispatcher::CSOmron28PluReportDispatcher(CSOmron28* device, int kind, int option)
    : COmron28PluReportDispatcher(device, kind, option), m_device(device) {}
bool CSOmron28PluReportDispatcher::OnReportLine(const std::string& code, double quantity, double sum) {
    return m_device->OnItem(code, quantity, sum);
}
bool CSOmron28PluReportDispatcher::OnReportEnd() { return m_device->OnEnd(); }

CSOmron28::CSOmron28(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& factoryNumber)
    : ICashReg(eqId, sectionId, penny, eqMode), COmron28(m_port, penny != 0),
      m_factory(FactoryText(factoryNumber)) {}

CSOmron28::~CSOmron28() = default;

std::string CSOmron28::GetName() { return "КСА \"Omron RS28MF\""; }

void CSOmron28::OnError(const char* text) { LogPrint("[Omron RS28MF (%s)] %s", m_factory.c_str(), text ? text : ""); }

std::string CSOmron28::GetErrorText() {
    // Negative codes are worded by the base class, the link's own results (1 to 4) below.
    if (lastError < 0) return ICashReg::GetErrorText();
    switch (lastError) {
    case kOmronNoAnswer: return "Оборудование не отвечает.";
    case kOmronRefused: return "Ошибка обработки запроса.";
    case kOmronError: return "Ошибка передачи данных.";
    case kOmronBadData: return "Ошибка обработки данных.";
    default: return "Неизвестная ошибка.";
    }
}

std::unique_ptr<IOmron28CommandDispatcher> CSOmron28::CreateWritePlu() {
    return std::make_unique<CSOmron28WritePluDispatcher>(this);
}

std::unique_ptr<IOmron28CommandDispatcher> CSOmron28::CreatePluReport(int kind, int option) {
    // Done before the conversation starts, so the rollback is over when OnItem inserts its first
    // row. Without a connection it is skipped, and OnItem then fails on the first line with a
    // quantity.
    if (sql && sql->IsConnected()) sql->RollbackTicket(eqId, sectionId.c_str(), true, 0, ReceiptOwner::WholeRow());
    return std::make_unique<CSOmron28PluReportDispatcher>(this, kind, option);
}

// A conversation's end: a hook's own error (a database failure) outranks the result code.
bool CSOmron28::Finish(int code) {
    if (code == kOmronOk && lastError == 0) return true;
    if (lastError == 0) lastError = code;
    OnError(GetErrorText().c_str());
    return false;
}

bool CSOmron28::LoadPlu(bool) {
    lastError = 0;
    m_goods.clear();
    m_next = 0;
    CSqlManager walker;
    // The goods reach the register in one write after the walk: the marks go only then.
    std::vector<int> delivered;
    // After a failed walk nothing is sent. The general SQL error is set only when no more exact
    // one is there already.
    if (!walker.SendOfflinePlu(this, kCapacity, false, false, &delivered)) {
        m_goods.clear();
        if (lastError == 0) lastError = kErrSql;
        return false;
    }
    const int code = Run(CreateWritePlu());
    m_goods.clear();
    m_goods.shrink_to_fit();
    // The order matters: the marks are cleared only once Finish has accepted the write, so the
    // goods of a failed load stay marked.
    return Finish(code) && walker.ClearOfflinePluMarks(this, delivered);
}

bool CSOmron28::SendPlu(const OfflinePluRecord& plu) {
    if (plu.plu.empty()) return true;   // a goods row that is gone
    // Checked while the list is gathered: a refused code stops the load before anything is sent.
    if (plu.plu.size() > kCodeWidth) return devkit::RefuseCode(*this, plu.plu);
    // So is a price beyond the eight packed digits of its field (they have no sign).
    int64_t price = 0;
    if (!devkit::GoodsMoney(*this, plu.plu, devkit::GoodsValue::Price, plu.price, devkit::DigitsField(kPriceDigits),
                            price))
        return devkit::RefuseValue(*this, plu.plu, devkit::GoodsValue::Price);
    m_goods.push_back({plu.plu, plu.pluName.substr(0, kNameWidth), uint64_t(price), plu.department});
    return true;
}

// Hands out one record per call and moves m_next on. The code takes bytes 0-5, the department 6,
// the price 8-11 and the name 16-31; the other bytes up to 57 are zero.
bool CSOmron28::NextRecord(std::string& record) {
    if (m_next >= m_goods.size()) return false;
    const Goods& g = m_goods[m_next++];
    // Two digits go into a byte, so "123" is stored as 00 00 00 00 01 23. SendPlu has refused
    // codes over twelve characters, which this field could not hold.
    record = NumberToPackedBcd(6, LeadingDigits(g.code));
    record.push_back(char(g.department));
    record.push_back('\0');
    record += NumberToPackedBcd(kPriceDigits / 2, g.price);
    record.append(4, '\0');
    // The format both pads and cuts to 16, so the name fills its field exactly whatever length the
    // conversion gives.
    record += Format("%-16.16s", devkit::ToOem(Upper1251(g.name)).c_str());
    record.resize(COmron28WritePluDispatcher::kRecord, '\0');
    return true;
}

bool CSOmron28::ReadHistory() {
    lastError = 0;
    return Finish(Run(CreatePluReport(1, 0)));
}

bool CSOmron28::OnItem(const std::string& code, double quantity, double sum) {
    // Nothing sold: the line is accepted without a history row or a database look-up.
    if (quantity == 0) return true;
    if (!sql || !sql->IsConnected()) {
        lastError = kErrSql;
        return false;
    }
    PluRecord p;
    if (!sql->GetPlu(code.c_str(), sectionId.c_str(), nullptr, &p)) {
        lastError = kErrSql;
        return false;
    }
    // lastError stays 0 here, so Finish reports the conversation's own result code for this case.
    if (p.plu.empty()) return false;   // sold goods the database does not know
    HistoryRecord row;
    // Joined, the two give the pattern's 13 characters. They come from the register's last status
    // answer, not from the moment of each sale.
    row.hDate = ParseDateTime((date + time).c_str(), "YYYYMMDDhh:mm");
    row.plu = code;
    row.department = p.department;
    row.price = p.price;
    row.q = quantity;
    row.summa = sum;
    row.operatorId = 1;
    row.ticketNumber = "0";
    row.factoryNumber = m_factory;
    row.sFlag = "*";
    if (!sql->InsertHistory(this, 0, &row)) {
        lastError = kErrSql;
        return false;
    }
    // Stock goes down only after the row is in, so a failed insert leaves it untouched.
    sql->DecreasePluStock(quantity, code.c_str(), sectionId.c_str());
    return true;
}

bool CSOmron28::OnEnd() {
    // A lost connection counts as a failure too, so a report cannot end well without its history
    // update.
    if (!sql || !sql->IsConnected() || !sql->UpdateHistory(this, 0, nullptr, true, false, 0, ReceiptOwner::WholeRow())) {
        lastError = kErrSql;
        return false;
    }
    return true;
}
