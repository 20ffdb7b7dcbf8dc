/*
 * Moves goods to the register and its sales back into the server's database. During ReadHistory
 * the dispatchers hand the records they get to StoreJournalRecord or StoreCounter. A journal
 * receipt grows over several records: StoreSale adds a line, StoreDiscount changes the open one
 * and StoreClose finishes the receipt, so they must be stored in the register's order. A store
 * method's false shows up in ReadHistory as a failed reading, which becomes a database error when
 * the register's own result was good.
 */
#include "server/registers/lota_on/s_lota_on.h"

#include <cmath>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/command_fields.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"
#include "server/devkit/receipt_journal.h"
#include "server/sql/server_sql_flags.h"
#include "server/sql/sql_records.h"

namespace {

// Journal record types (byte 1).
enum : uint8_t {
    kRecordSale = 1,
    kRecordReturn = 2,
    kRecordDiscount = 7,
    kRecordClose = 10,
    kRecordCloseClient = 11,
    kRecordClose2 = 12,
};

constexpr size_t kAmountWidth = 7;

// The register's token is its address OR 0xE0: an address above five bits would change the token.
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    CRowSettings settings(row);
    const auto address = uint8_t(settings.Within(EqNetNumberLabel(row.eqType), row.netNumber, 0, MaxOfBits(5)));
    if (!settings.Fits()) return nullptr;
    return std::make_shared<CSLadogaON>(row.eqId, row.sectionId.c_str(), penny, row.mode, address);
}
CDeviceRegistrar g_registrar(CSLadogaON::kEqType, Make);

// Reads six bytes as a big-endian number and gives its decimal digits, so 00 00 00 00 01 2C
// becomes "300". Zero gives an empty string, which StoreSale takes as a line without goods and
// StoreClose as a receipt without a client.
std::string CodeText(std::string_view r, size_t pos) {
    const uint64_t v = devkit::ReadBigEndian(r, pos, 6);
    return v ? Format("%llu", static_cast<unsigned long long>(v)) : std::string();
}

}  // namespace

// ---- dispatchers --------------------------------------------------------------------------------

CSLadogaONHistoryDispatcher::CSLadogaONHistoryDispatcher(CSLadogaON* device)
    : CLadogaONHistoryDispatcher(device), m_device(device) {}

bool CSLadogaONHistoryDispatcher::OnRecord(std::string_view record) { return m_device->StoreJournalRecord(record); }

CSLadogaONPluDispatcher::CSLadogaONPluDispatcher(CSLadogaON* device)
    : CLadogaONPluDispatcher(device), m_device(device) {}

bool CSLadogaONPluDispatcher::OnRecord(const std::string& code, const std::string&, double quantity, double price,
                                       uint8_t byte) {
    return m_device->StoreCounter(code, quantity, price, byte);
}

// ---- device -------------------------------------------------------------------------------------

CSLadogaON::CSLadogaON(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber)
    : ICashReg(eqId, sectionId, penny, eqMode), CLadogaON(m_port, netNumber) {
    // Setting the inherited dispatchers to this device's own is what leads the link's records to
    // StoreJournalRecord and StoreCounter.
    historyDispatcher = std::make_unique<CSLadogaONHistoryDispatcher>(this);
    pluDispatcher = std::make_unique<CSLadogaONPluDispatcher>(this);
}

CSLadogaON::~CSLadogaON() = default;

std::string CSLadogaON::GetName() { return "ОН \"Лота\""; }

void CSLadogaON::Log(const std::string& text) {
    LogPrint("[ОН \"Лота\" (%s)] %s", FactoryNumber().c_str(), text.c_str());
}

void CSLadogaON::OnError(const char* text) { Log(text ? text : ""); }

std::string CSLadogaON::GetErrorText() {
    // A negative lastError is worded by ICashReg; otherwise the text comes from the register's
    // last result. The public operations therefore start by setting lastError to 0, or an old
    // error would hide the register's new reply.
    if (lastError < 0) return ICashReg::GetErrorText();
    return ResultText(Result());
}

// ---- SEND_PLU -----------------------------------------------------------------------------------

bool CSLadogaON::LoadPlu(bool markedOnly) {
    lastError = 0;
    // The table is cleared even when only marked goods follow.
    if (!ReadConfig() || !ClearPlu()) return false;
    CSqlManager walker;
    return walker.SendOfflinePlu(this, int(Capacity()), markedOnly);
}

bool CSLadogaON::SendPlu(const OfflinePluRecord& plu) {
    lastError = 0;
    // Both checks come before WritePlu, so a code or price too wide for its field is refused
    // instead of being loaded cut short.
    if (!devkit::CodeFitsBits(plu.plu, kLotaOnCodeBits)) return devkit::RefuseCode(*this, plu.plu);
    // The goods record's price is 7 bytes without a sign: a wider one would load another price.
    int64_t price = 0;
    if (!devkit::GoodsMoney(*this, plu.plu, devkit::GoodsValue::Price, plu.price, devkit::BitsField(8 * kAmountWidth),
                            price))
        return devkit::RefuseValue(*this, plu.plu, devkit::GoodsValue::Price);
    return WritePlu(uint16_t(plu.npp), plu.plu, plu.pluName, plu.department, penny != 0, uint64_t(price));
}

// ---- GET_HISTORY --------------------------------------------------------------------------------

bool CSLadogaON::ReadHistory() {
    lastError = 0;
    if (!ReadInitInfo()) return false;
    if (!ReadConfig() || !SetAccess(1)) return false;
    bool read = false;
    if (HistoryByRecords())
        read = ReadJournal();
    else
        read = ReadConfig() && ReadGoods();
    if (read) {
        // Clearing waits until the whole reading has succeeded; otherwise a record that could not
        // be stored would be gone from the register as well.
        ClearPlu();
        ClearHistory();
        SetAccess(0);
        return true;
    }
    // The register answered but a record could not be stored: the database is at fault.
    const uint8_t status = Result();
    if (status == kLotaOnOk) lastError = kErrSql;
    const int failed = lastError;
    SetAccess(0);
    // The reply names what ended the reading, not how the register was closed after it.
    lastError = failed;
    SetResult(status);
    return false;
}

// Types without a case, and records too short to hold a type, count as stored, so they do not fail
// the reading. False means that a sale, discount or close was not stored.
bool CSLadogaON::StoreJournalRecord(std::string_view r) {
    if (r.size() < 2) return true;
    switch (devkit::Byte(r, 1)) {
    case kRecordSale:
    case kRecordReturn: return StoreSale(r);
    case kRecordDiscount: return StoreDiscount(r);
    case kRecordClose:
    case kRecordCloseClient:
    case kRecordClose2: return StoreClose(r);
    default: return true;
    }
}

// A return is stored as a sale with a negative quantity: 2 pieces at 50 give q = -2 and summa =
// -100, and DecreasePluStock with -2 puts the pieces back into stock. A quantity of zero counts as
// one piece, before the sign is set. StoreDiscount and StoreClose rely on this sign.
bool CSLadogaON::StoreSale(std::string_view r) {
    if (!sql || !sql->IsConnected() || r.size() < 26) return false;
    const std::string code = CodeText(r, 2);
    double quantity = devkit::ScaledNumber(r, 8, kAmountWidth);
    if (quantity == 0) quantity = 1;
    if (devkit::Byte(r, 1) == kRecordReturn) quantity = -quantity;
    const double price = devkit::ScaledNumber(r, 16, kAmountWidth);
    // Earlier lines are closed first, so the row inserted below is the open one that a discount
    // record after it finds.
    if (!sql->CloseTicketRows(eqId, 0, ReceiptOwner::WholeRow())) return false;
    // Stock changes before the row goes in; if InsertHistory then fails, the opposite quantity is
    // booked, so stock does not drop for a line that history lacks.
    if (!code.empty() && !sql->DecreasePluStock(quantity, code.c_str(), sectionId.c_str())) return false;
    HistoryRecord row;
    row.department = devkit::Byte(r, 24);
    row.q = quantity;
    row.summa = price * quantity;
    if (!code.empty()) {
        row.plu = code;
        row.price = price;
    }
    row.factoryNumber = FactoryNumber();
    row.sFlag = "+";
    if (sql->InsertHistory(this, 0, &row)) return true;
    if (!code.empty()) sql->DecreasePluStock(-quantity, code.c_str(), sectionId.c_str());
    return false;
}

bool CSLadogaON::StoreDiscount(std::string_view r) {
    if (!sql || !sql->IsConnected() || r.size() < 12) return false;
    double amount = devkit::ScaledNumber(r, 4, kAmountWidth);
    if (amount == 0) amount = devkit::ScaledNumber(r, 12, kAmountWidth);
    TicketRowRecord open;
    if (!sql->GetOpenTicketItems(eqId, &open, 0, ReceiptOwner::WholeRow())) return false;
    // The amount takes the sign of the open line: on a return line of -100, an amount of 10 is
    // passed on as -10.
    if (open.summa < 0) amount = -amount;
    HistoryRecord row;
    row.summa = amount;
    return sql->UpdateHistory(this, 0, &row, false, true, 0, ReceiptOwner::WholeRow());
}

bool CSLadogaON::StoreClose(std::string_view r) {
    if (!sql || !sql->IsConnected() || r.size() < 25) return false;
    const uint8_t type = devkit::Byte(r, 1);
    const double sent = devkit::ScaledNumber(r, 8, kAmountWidth);
    const unsigned number = unsigned(devkit::ReadBigEndian(r, 16, 2));
    // Bytes 18 to 20 hold day, month and year, bytes 21 and 22 hour and minute, two decimal digits
    // each. They are reordered to suit the format below: 15 03 24 14 30 becomes "2403151430".
    const std::string stamp = devkit::BcdDigits(r.substr(20, 1)) + devkit::BcdDigits(r.substr(19, 1)) +
                              devkit::BcdDigits(r.substr(18, 1)) + devkit::BcdDigits(r.substr(21, 2));
    const SysTime when = ParseDateTime(stamp.c_str(), "YYMMDDhhmm");
    double total = 0;
    if (!sql->GetTicketTotal(eqId, &total, 0, ReceiptOwner::WholeRow())) return false;
    const std::string ticket = Format("%u", number);
    // Compares the stored lines with the sum the register sent. A return receipt totals below
    // zero, hence fabs: -100 matches a sent 100. A difference is written as an event, and the
    // receipt is closed all the same.
    if (!devkit::SameMoney(sent, std::fabs(total))) {
        TicketEventRecord ev;
        ev.date = when;
        ev.ticketNumber = ticket;
        ev.factoryNumber = FactoryNumber();
        WriteEvent(kEventWrongSum, "", &ev, nullptr);
    }
    HistoryRecord close;
    close.hDate = when;
    close.operatorId = devkit::Byte(r, 23);
    close.ticketNumber = ticket;
    const std::string client = type == kRecordCloseClient ? CodeText(r, 2) : std::string();
    close.clientCode = client;
    if (!sql->UpdateHistory(this, 0, &close, true, false, 0, ReceiptOwner::WholeRow())) return false;
    // Credit is touched only after the receipt has been closed, and its outcome does not change
    // the result for the record.
    if (!client.empty() && GetServerSqlFlags().enableCredit) sql->DecreaseClientCredit(sent, client.c_str());
    return true;
}

// Stores one goods counter as a single sale row. A counter tells nothing of receipt or operator,
// so the row gets ticket "0" and operator 1; goods with a zero quantity leave no row.
bool CSLadogaON::StoreCounter(const std::string& code, double quantity, double price, uint8_t department) {
    if (quantity == 0) return true;
    if (!sql || !sql->IsConnected()) return false;
    if (!sql->DecreasePluStock(quantity, code.c_str(), sectionId.c_str())) return false;
    HistoryRecord row;
    row.plu = code;
    row.q = quantity;
    row.price = price;
    row.summa = quantity * price;
    row.department = department;
    row.operatorId = 1;
    row.ticketNumber = "0";
    row.factoryNumber = FactoryNumber();
    row.operationType = devkit::kOperationSale;
    row.hDate = ParseDateTime((date + time).c_str(), "YYYYMMDDhh:mm");
    if (sql->InsertHistory(this, 0, &row)) return true;
    sql->DecreasePluStock(-quantity, code.c_str(), sectionId.c_str());
    return false;
}

// ---- SERVICE ------------------------------------------------------------------------------------

bool CSLadogaON::Service(const std::string& command, std::string& answer, size_t answerSize) {
    lastError = 0;
    answer.clear();
    static const std::string kSetConfig = "SET_CONFIG:";
    if (command == "GET_CONFIG") {
        if (!ReadConfig() || !ReadInitInfo()) return false;
        const auto [first, second] = ConfigBytes();
        // Precision cuts and width pads each text, so date and number take exactly 8 characters
        // and the time 5: a number "1234" is followed by four blanks.
        answer = Format("%-8.8s\t%-5.5s\t%-8.8s\t%u\t%u", DeviceDate().c_str(), DeviceTime().c_str(),
                        FactoryNumber().c_str(), unsigned(first), unsigned(second));
        // Leaves room for a terminating zero within answerSize; an answerSize of 0 sets no limit.
        if (answerSize && answer.size() >= answerSize) answer.resize(answerSize - 1);
        return true;
    }
    if (command.rfind(kSetConfig, 0) == 0) {
        const std::string payload = command.substr(kSetConfig.size());
        const size_t tab = payload.find('\t');
        if (tab == std::string::npos) {
            lastError = kErrData;
            return false;
        }
        // Two bytes, each a number that fits one.
        const std::string_view text(payload);
        long long first = 0, second = 0;
        // Both parts are parsed before the loop looks at either, and the first that fails sets the
        // error: text that is no number gives kErrFormat, a number such as 256 gives kErrData. The
        // casts below therefore cannot cut a value.
        for (const devkit::Fit fit : {devkit::WholeFits(text.substr(0, tab), 0, UINT8_MAX, first),
                                      devkit::WholeFits(text.substr(tab + 1), 0, UINT8_MAX, second)})
            if (fit != devkit::Fit::Fits) {
                lastError = fit == devkit::Fit::Malformed ? kErrFormat : kErrData;
                return false;
            }
        if (WriteConfig(uint8_t(first), uint8_t(second))) return true;
        Log("Ошибка. Устройство содержит информацию о продажах.");
        return false;
    }
    if (command == "CLEAR_PLU") {
        if (ClearPlu()) return true;
        Log("Ошибка очистки кодов товаров.");
        return false;
    }
    if (command == "CLEAR_HISTORY") {
        if (ClearHistory()) return true;
        Log("Ошибка очистки истории продаж.");
        return false;
    }
    lastError = kErrNotSupported;
    return false;
}
