/*
 * Turns the records a cash register uploads into history rows and answers its goods and client
 * look-ups from the database. A type 1 record resets the shared receipt state; the sale, discount
 * and payment records after it add to that state or copy it through Row, then store their rows
 * through Insert. Type 7 compares the running total with the register's own and closes the
 * receipt. State is held under the conversation's lock, so most hooks copy what they need and let
 * go before touching the database. Records are expected in the register's order, header first.
 */
#include "server/registers/chd3320/s_chd3320.h"

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/devkit/money.h"
#include "server/devkit/receipt_journal.h"

namespace {

constexpr int kNoticeLine = devkit::kNoticeSale;
constexpr int kNoticeItemDiscount = 4;
constexpr int kNoticeDiscount = devkit::kNoticeDiscount;
constexpr int kNoticePayment = devkit::kNoticePayment;
constexpr uint8_t kDocumentService = 2;
constexpr size_t kFactoryWidth = 8;

CDeviceRegistrar g_registrar(CSCHD3320::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSCHD3320>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.factoryNumber,
                                       EqAddressText(row), row.baudRate);
});

std::string Decimal(int64_t v) { return Format("%lld", static_cast<long long>(v)); }

}  // namespace

// CCHD is built before m_socket and merely binds the reference, so nothing in its constructor may
// use the socket. The factory number is cut to 8 characters and the address to 20; both cut forms
// make up the identity given in FrameCame.
CSCHD3320::CSCHD3320(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& factoryNumber,
                     const std::string& address, int port)
    : ICashReg(eqId, sectionId, penny, eqMode), CCHD(m_socket, std::string(CutTo(address, 20))),
      m_factoryNumber(CutTo(factoryNumber, kFactoryWidth)), m_socket(port, 0, this) {
    m_socket.waitTimeout = 1000;
}

// Stopped here, while the hooks and the members they use still exist, as they run on the socket's
// thread.
CSCHD3320::~CSCHD3320() { m_socket.Stop(); }

std::string CSCHD3320::GetName() { return "КСА \"CHD 3320\""; }

void CSCHD3320::FrameCame() {
    // The first frame names the register to the conversation as number@address; later frames
    // merely mark it as alive.
    if (!m_talk.Heard()) m_talk.Answered(m_factoryNumber + "@" + peerAddress);
    else m_talk.Spoke();
}

void CSCHD3320::OnError(const char* text) {
    LogPrint("[CHD 3220 (%s)] %s", m_factoryNumber.c_str(), text ? text : "");
}

// ---- look-ups -----------------------------------------------------------------------------------

bool CSCHD3320::FindPlu(const std::string& code, ChdGoods& goods) {
    if (!sql || !sql->IsConnected()) return false;
    // GetPlu takes the quantity by pointer; a look-up has none, so 1 is passed and the result
    // ignored.
    double q = 1;
    PluRecord plu;
    if (!sql->GetPlu(code.c_str(), sectionId.c_str(), &q, &plu) || !plu.found) return false;
    goods = ChdGoods{};
    goods.name = std::string(CutTo(plu.pluName, 20));
    goods.amounts[0] = plu.salePrice;
    goods.bytes[0] = plu.department;
    goods.twoDecimals = penny != 0;
    return true;
}

bool CSCHD3320::FindClient(const std::string& code, ChdClient& client) {
    if (!sql || !sql->IsConnected()) return false;
    ClientRecord c;
    if (!sql->GetClient(code.c_str(), &c, nullptr)) return false;
    client = ChdClient{};
    client.code = std::string(CutTo(c.code, 16));
    client.names[0] = std::string(CutTo(c.clientName, 20));
    // A long name runs on into the second text: 33 characters give 20 and 13. Past 40 the rest is
    // dropped.
    if (c.clientName.size() > 20) client.names[1] = std::string(CutTo(c.clientName.substr(20), 20));
    client.value = c.discount != 0 ? 1 : 0;
    client.amount = c.discount;
    return true;
}

// ---- the receipt --------------------------------------------------------------------------------

HistoryRecord CSCHD3320::Row(const ChdState& r) const {
    HistoryRecord row;
    row.hDate = r.date;
    row.ticketNumber = Format("%d", r.ticket);
    row.operatorId = uint8_t(r.operatorId);
    row.factoryNumber = m_factoryNumber;
    // Without a client the code stays empty, which Discount tests before it puts a card number
    // there.
    if (r.client != 0) row.clientCode = Decimal(r.client);
    row.documentType = r.isReturn ? 1 : 0;
    return row;
}

// For an annulled receipt a second row follows with quantity and sum negated, so 2 and 50.00 are
// followed by -2 and -50.00 and add up to nothing. The second row passes 0 as its notice. False
// means that one of the inserts failed or there is no connection.
bool CSCHD3320::Insert(HistoryRecord row, int notify) {
    if (!sql) return false;
    if (!sql->InsertHistory(this, notify, &row)) return false;
    if (!Talk().Lock()->annulled) return true;
    row.q = -row.q;
    row.summa = -row.summa;
    return sql->InsertHistory(this, 0, &row);
}

void CSCHD3320::OnRecordType1(const ChdRecord& r) {
    // Copied out of the locked block so that the void event is written after the lock is released.
    bool annulled = false;
    {
        auto receipt = Talk().Lock();
        receipt->ticket = r.Int(2);
        receipt->annulled = annulled = r.Flag(3) != 0;
        receipt->date = r.Time(5);
        receipt->operatorId = r.Int(6);
        receipt->isReturn = false;
        receipt->client = 0;
        receipt->total = 0;
        receipt->open = true;
    }
    if (annulled) WriteEvent(kEventVoid, m_factoryNumber, nullptr, nullptr);
}

// Common path of record types 2, 3 and 15. Code 0 means a sale by department; otherwise the goods
// are looked up, and a code that is not found still gives a row, with no plu and the department
// passed in.
void CSCHD3320::Sale(int64_t code, int department, bool isReturn, bool storno, double quantity, double price,
                     double sum) {
    ChdState receipt;
    {
        auto talk = Talk().Lock();
        // One returned line marks the receipt until the next header, so later rows such as
        // payments carry document type 1 as well.
        if (isReturn) talk->isReturn = true;
        if (!talk->annulled) talk->total += sum;
        receipt = *talk;
    }
    if (storno) WriteEvent(kEventStorno, m_factoryNumber, nullptr, nullptr);
    HistoryRecord row = Row(receipt);
    row.department = uint8_t(department);
    bool stockTaken = false;
    if (code != 0 && sql) {
        const std::string text = Decimal(code);
        // The look-up gets a copy, so the row and the stock keep the register's own quantity.
        double q = quantity;
        PluRecord plu;
        if (sql->GetPlu(text.c_str(), sectionId.c_str(), &q, &plu) && !plu.plu.empty()) {
            row.plu = plu.plu;
            row.department = plu.department;
            if (!receipt.annulled) stockTaken = sql->DecreasePluStock(quantity, plu.plu.c_str(), sectionId.c_str());
        }
    }
    row.operationType = devkit::kOperationSale;
    row.q = quantity;
    row.price = price;
    row.summa = sum;
    // Replaces the value from Row: a sale line goes by its own flag, even in a receipt already
    // marked as a return.
    row.documentType = isReturn ? 1 : 0;
    // Stock was taken before the insert, so a failed insert gives it back with the opposite
    // quantity.
    if (!Insert(row, kNoticeLine) && stockTaken)
        sql->DecreasePluStock(-quantity, row.plu.c_str(), sectionId.c_str());
}

void CSCHD3320::OnRecordType2(const ChdRecord& r) {
    Sale(0, r.Int(1), r.Flag(7), r.Flag(8), r.Real(3), r.Real(4), r.Real(5));
}

void CSCHD3320::OnRecordType3(const ChdRecord& r) {
    Sale(r.Int64(1), 0, r.Flag(7), r.Flag(8), r.Real(3), r.Real(4), r.Real(5));
}

void CSCHD3320::OnRecordType15(const ChdRecord& r) {
    // Type 15 has its quantity, price, sum and flags one field further on than types 2 and 3.
    Sale(0, r.Int(1), r.Flag(8), r.Flag(9), r.Real(4), r.Real(5), r.Real(6));
}

// A discount of the receipt: its amount counts to the receipt's total unless the receipt is
// annulled; the row as the receipt is now.
HistoryRecord CSCHD3320::DiscountRow(double amount) {
    auto talk = Talk().Lock();
    if (!talk->annulled) talk->total += amount;
    HistoryRecord row = Row(*talk);
    row.operationType = devkit::kOperationDiscount;
    row.summa = amount;
    return row;
}

void CSCHD3320::OnRecordType4(const ChdRecord& r) {
    HistoryRecord row = DiscountRow(r.Real(4));
    HistoryRecord last;
    // An item discount carries no goods here; they are copied from the device's last history row,
    // provided that is a sale. Otherwise the discount is stored without goods.
    if (sql && sql->GetLastHistoryRow(eqId, &last) && last.operationType == devkit::kOperationSale) {
        row.plu = last.plu;
        row.department = last.department;
        row.price = last.price;
        row.q = last.q;
    }
    Insert(row, kNoticeItemDiscount);
}

void CSCHD3320::Discount(double amount, int notify, int64_t card) {
    HistoryRecord row = DiscountRow(amount);
    // A client set by a type 13 record has precedence over the card in the discount record.
    if (card != 0 && row.clientCode.empty()) row.clientCode = Decimal(card);
    Insert(row, notify);
}

void CSCHD3320::OnRecordType5(const ChdRecord& r) { Discount(r.Real(4), kNoticeDiscount, 0); }
void CSCHD3320::OnRecordType6(const ChdRecord& r) { Discount(r.Real(5), kNoticeDiscount, r.Int64(1)); }

void CSCHD3320::OnRecordType8(const ChdRecord& r) {
    HistoryRecord row = Row(Talk().Copy());
    row.operationType = devkit::kOperationPayment;
    row.paymentType = r.Int(1) == 2 ? 3 : 0;
    row.summa = r.Real(4);
    Insert(row, kNoticePayment);
}

void CSCHD3320::Cash(int count, double amount, bool out) {
    HistoryRecord row = Row(Talk().Copy());
    row.operationType = devkit::kOperationCash;
    row.documentType = kDocumentService;
    // The record gives a count and an amount: 3 of 50.00 paid out become -150.00, paid in 150.00.
    row.summa = count * amount * (out ? -1 : 1);
    Insert(row, devkit::kNoticeCash);
}

void CSCHD3320::OnRecordType11(const ChdRecord& r) { Cash(r.Int(2), r.Real(3), false); }
void CSCHD3320::OnRecordType12(const ChdRecord& r) { Cash(r.Int(2), r.Real(3), true); }
// Rows stored after this record take the client; the next header clears it.
void CSCHD3320::OnRecordType13(const ChdRecord& r) { Talk().Lock()->client = r.Int64(1); }

void CSCHD3320::OnRecordType7(const ChdRecord& r) {
    // Without the end flag the receipt stays open and no total is compared.
    if (!r.Flag(4)) return;
    const double total = r.Real(3);
    ChdState receipt;
    {
        // The receipt ends here; its fields stay for the records before the next header.
        auto talk = Talk().Lock();
        talk->open = false;
        receipt = *talk;
    }
    // A voided receipt keeps no total of its own: its end is no wrong sum.
    if (!receipt.annulled && !devkit::SameMoney(total, receipt.total)) {
        TicketEventRecord ev;
        ev.ticketNumber = Format("%d", receipt.ticket);
        ev.date = receipt.date;
        ev.factoryNumber = m_factoryNumber;
        // Reports a difference between the register's total and the sales and discounts summed
        // here since the header.
        WriteEvent(kEventWrongSum, "", &ev, nullptr);
    }
    if (receipt.client != 0 && sql && !sql->AddClientAccumSumma(total, Decimal(receipt.client).c_str()))
        OnError("Ошибка обновления накопленой суммы по клиенту");
}
