#include "server/registers/fasy2100/s_fasy2100.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "common/format.h"
#include "common/logger.h"
#include "common/strict_number.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"
#include "server/devkit/receipt_journal.h"
#include "server/sql/server_sql_flags.h"
#include "common/money.h"

namespace {

constexpr uint8_t kOperationReceiptDiscount = 3;
constexpr uint8_t kDocumentCash = 2;
constexpr uint8_t kClientPayment = 4;
constexpr size_t kClientCodeWidth = 13;
constexpr size_t kAmountWidth = 10;   // the goods answer's price, the client answer's credit
constexpr size_t kDiscountRecord = 15;

CDeviceRegistrar g_fasy2100(CSFasy2100::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSFasy2100>(row.eqId, row.sectionId.c_str(), penny, row.mode);
});
CDeviceRegistrar g_fasy1202(CSFasy1202::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSFasy1202>(row.eqId, row.sectionId.c_str(), penny, row.mode);
});

std::string Sub(const std::string& s, size_t from, size_t count = std::string::npos) {
    return from < s.size() ? s.substr(from, count) : std::string();
}

std::string NoSpaces(std::string s) {
    std::erase(s, ' ');
    return s;
}

double Number(const std::string& s) { return std::atof(s.c_str()); }

uint8_t Department(char letter) { return uint8_t(uint8_t(letter) > 64 ? uint8_t(letter) - 64 : 0); }

bool Negative(char kind) { return kind == 'S' || kind == 'R'; }

class CSFasy2100HelloDispatcher : public CF2100HelloDispatcher {
public:
    explicit CSFasy2100HelloDispatcher(CSFasy2100* d) : m_device(d) {}
    std::string BuildAnswer() override {
        m_device->TakeGreeting(message);
        return CF2100HelloDispatcher::BuildAnswer();
    }

private:
    CSFasy2100* m_device;
};

class CSFasy2100PluDispatcher : public CF2100PluDispatcher {
public:
    explicit CSFasy2100PluDispatcher(CSFasy2100* d) : m_device(d) {}
    std::string BuildAnswer() override { return m_device->GoodsAnswer(request); }

private:
    CSFasy2100* m_device;
};

class CSFasy2100ClientDispatcher : public CF2100ClientDispatcher {
public:
    explicit CSFasy2100ClientDispatcher(CSFasy2100* d) : m_device(d) {}
    std::string BuildAnswer() override { return m_device->ClientAnswer(request); }

private:
    CSFasy2100* m_device;
};

class CSFasy2100HistoryDispatcher : public CF2100HistoryDispatcher {
public:
    explicit CSFasy2100HistoryDispatcher(CSFasy2100* d) : CF2100HistoryDispatcher(*d), m_device(d) {}
    std::optional<std::string> BuildAnswer() override {
        if (m_device->StoreRecord(record)) return std::string();
        return std::nullopt;
    }

private:
    CSFasy2100* m_device;
};

}  // namespace

CSFasy2100::CSFasy2100(int eqId, const char* sectionId, int penny, uint8_t eqMode, const Fasy2100Model& model)
    : ICashReg(eqId, sectionId, penny, eqMode), CFasy2100(m_port), m_model(model) {
    // The register greets only at its start: a greeting that comes while the device ends goes to
    // the device made next on the line.
    m_port.takesUnasked = true;
    helloDispatcher = std::make_unique<CSFasy2100HelloDispatcher>(this);
    pluDispatcher = std::make_unique<CSFasy2100PluDispatcher>(this);
    historyDispatcher = std::make_unique<CSFasy2100HistoryDispatcher>(this);
    clientDispatcher = std::make_unique<CSFasy2100ClientDispatcher>(this);
}

// The port's thread runs the dispatchers: it ends before the device's state goes.
CSFasy2100::~CSFasy2100() { m_port.Close(); }

void CSFasy2100::TakeOver(const LineSeat& seat) {
    m_talk.Seat(seat);
    // A frame the register had begun belongs to the line: the device before on it held its start.
    if (const auto last = m_talk.LastOnLine(true)) {
        const std::string frame = std::exchange(last->Lock()->frame, {});
        if (!frame.empty()) ResumeFrame(frame);
    }
}

void CSFasy2100::KeepFrame(const std::string& bytes) { Talk().Lock()->frame = bytes; }

std::string CSFasy2100::RegisterId() { return Talk().Lock()->registerId; }

void CSFasy2100::OnError(const char* text) { LogError(text ? text : ""); }

void CSFasy2100::LogError(const std::string& text) {
    LogPrint("[%s (%s)] %s", m_model.logName, RegisterId().c_str(), text.c_str());
}

// ---- greeting, goods and clients ----------------------------------------------------------------

void CSFasy2100::TakeGreeting(const std::string& m) {
    const bool carriesId = m_model.longGreetingId ? m.size() > kGreetingLength : m.size() >= 10;
    // A greeting without the id field says nothing of who greets: the register last heard on the
    // line goes on, and its receipt keeps its number.
    if (!carriesId) {
        m_talk.Spoke();
        if (m_talk.TakeLastOnLine()) m_settle.Heard(RegisterId());
        return;
    }
    // Blank, padded or zeros is no id: it would make every such register one.
    const std::string id = NormalIdentity(TrimBlanks(m_model.longGreetingId ? Sub(m, 30, 8) : m.substr(7, 3)));
    m_talk.Answered(id);
    Talk().Lock()->registerId = id;
    m_settle.Heard(id);
}

void CSFasy2100::BeforeRequest() {
    m_talk.Spoke();
    if (m_talk.TakeLastOnLine()) m_settle.Heard(RegisterId());
}

std::string CSFasy2100::GoodsAnswer(const std::string& request) {
    // The request is the message from index 11: code at 11 to 25, quantity from 26.
    const std::string code = NoSpaces(Sub(request, 0, 15));
    double quantity = Number(Sub(request, 15)) / 1000;
    PluRecord goods;
    // Goods that may not be sold as asked (beyond their stock, off their quantity step) are not
    // found either: with a name and price the register would sell them.
    if (!sql || !sql->IsConnected() || !sql->GetPlu(code.c_str(), sectionId.c_str(), &quantity, &goods) ||
        !goods.found)
        return "";
    double price = goods.salePrice * (1 + goods.discount / 100);
    if (penny) price *= 100;
    // A wider price would push the department after it along.
    const std::string priceText = MoneyText(price, 0);
    if (!devkit::GoodsText(*this, goods.plu, devkit::GoodsValue::Price, priceText, kAmountWidth)) return "";
    return Format("%-18.18s%10s%c     ", goods.pluName.c_str(), priceText.c_str(), char(64 + goods.department));
}

std::string CSFasy2100::ClientAnswer(const std::string& request) {
    // A receipt left open across a restart takes its client from its rows first, or that client
    // would come back over the register's choice at the next record.
    const bool connected = sql && sql->IsConnected() && KnowOpenDocument();
    std::string chosen;
    const std::string answer = connected ? ClientCard(request, chosen) : std::string("EA");
    // The open receipt's rows carry its client: the choice goes onto them as well, or a restart
    // before the next row would bring the one before back. Kept as it was when they cannot take it.
    const Fasy2100State talk = Talk().Copy();
    if (connected && talk.receiptOpen && chosen != talk.client &&
        !sql->SetOpenRowsClient(eqId, talk.registerId, chosen))
        return "EA";
    Talk().Lock()->client = chosen;
    return answer;
}

// The answer of a client request; `chosen`, the client it attaches (none: "EA").
std::string CSFasy2100::ClientCard(const std::string& request, std::string& chosen) {
    if (request.empty() || request[0] != 'S') return "EA";
    const std::string code = NoSpaces(Sub(request, 1, 4));
    ClientRecord c;
    if (code.empty() || !sql->GetClient(code.c_str(), &c, nullptr)) return "EA";
    const std::string credit = GetServerSqlFlags().enableCredit
                                   ? MoneyText(penny ? c.credit * 100 : c.credit, 0)
                                   : std::string("1000000000");
    // Cut to its field, the credit would be another sum.
    if (!devkit::ClientText(*this, c.code, devkit::GoodsValue::Credit, credit, kAmountWidth)) return "EA";
    chosen = std::string(CutTo(c.code, kClientCodeWidth));
    return Format("%4.4s%-32.32s%-10.10s%-10.10s", c.code.c_str(), c.clientName.c_str(), credit.c_str(), "0");
}

// ---- journal ------------------------------------------------------------------------------------

double CSFasy2100::Amount(const std::string& text) const {
    const double v = Number(text);
    return penny ? v / 100 : v;
}

double CSFasy2100::LineSum(double price, double quantity) const {
    double sum = Number(MoneyText(price * quantity, 2));
    if (!penny) sum = Number(MoneyText(sum, 0));
    return sum;
}

// The register's number as its rows carry it, stored and kept to alike: its receipt statements act
// on its own rows and those without a number, never on what another register left open.
std::string CSFasy2100::Own() { return m_settle.RowNumber(RegisterId()); }

bool CSFasy2100::CloseOpenRows() { return sql->CloseTicketRows(eqId, 0, Own()); }

// The register's newest row on the device, when it is still open and under the register's own
// number (`found`). Another register's rows never count: one replaced on the cable starts afresh.
// False: the database could not be read.
bool CSFasy2100::NewestOwnOpenRow(const std::string& id, HistoryRecord& row, bool& found) {
    found = false;
    bool none = false;
    if (!sql->GetLastHistoryRow(eqId, id, &row, &none)) return none;
    found = row.factoryNumber == id && (row.sFlag == "+" || row.sFlag == "*");
    return true;
}

// A document opened before the server's restart is known by its rows alone: the register does
// not say its number again. Its rows carry the number of its receipt (or cash document), its
// operator and its client from the first, so when the conversation has no document open, the
// register's newest open row tells which one goes on, and with whom (a register without an id is
// one register too: its rows are those without one). Run before a record reads or changes any of
// them. False: the database could not be read (the record is refused, the register sends it again).
bool CSFasy2100::KnowOpenDocument() {
    std::string id;
    {
        const Fasy2100State talk = Talk().Copy();
        if (talk.receiptOpen || talk.cashOpen) return true;
        id = talk.registerId;
    }
    HistoryRecord last;
    bool found = false;
    if (!NewestOwnOpenRow(id, last, found)) return false;
    long long number = 0;
    if (!found || !ReadWholeIn(last.ticketNumber, 0, INT_MAX, number)) return true;
    auto talk = Talk().Lock();
    talk->operatorId = last.operatorId;
    if (last.operationType == devkit::kOperationCash) {
        talk->document = int(number);
        talk->cashOpen = true;
    } else {
        talk->receipt = int(number);
        talk->receiptOpen = true;
        talk->client = last.clientCode;
    }
    return true;
}

// A code announced before the server's restart still waits for its sale line when the register's
// newest row is the announcement's: its own, left by the record before (still '+'), a sale of no
// quantity. Asked at the first record of a conversation only; from then on the conversation knows.
// False: the database could not be read.
bool CSFasy2100::KnowAnnouncedCode() {
    std::string id;
    {
        auto talk = Talk().Lock();
        if (talk->recordHeard) return true;
        id = talk->registerId;
    }
    HistoryRecord last;
    bool found = false;
    if (!NewestOwnOpenRow(id, last, found)) return false;
    auto talk = Talk().Lock();
    talk->recordHeard = true;
    if (found && last.sFlag == "+" && last.operationType == devkit::kOperationSale && last.q == 0)
        talk->codeAnnounced = true;
    return true;
}

// A receipt begins while the register's newest open row belongs to another of its receipts: the
// register will never finish that one (it ran past it, restarted), which is settled first. The same
// receipt begun again goes on. A register without an id is one register: its rows are those
// without one. False: the database could not do it.
bool CSFasy2100::SettleEarlierReceipt(int receipt) {
    const std::string id = RegisterId();
    HistoryRecord last;
    bool found = false;
    if (!NewestOwnOpenRow(id, last, found)) return false;
    if (!found || last.ticketNumber == Format("%d", receipt)) return true;
    return m_settle.LeftBehind(id);
}

bool CSFasy2100::StoreRow(HistoryRecord& row, int notify) {
    if (!CloseOpenRows()) return false;
    const Fasy2100State talk = Talk().Copy();
    // Each row carries its document's number (and a receipt's client) while open, for the close
    // after a restart; a register without an id goes on from the rows without one.
    if (row.operationType == devkit::kOperationCash ? talk.cashOpen : talk.receiptOpen)
        row.ticketNumber = Format("%d", row.operationType == devkit::kOperationCash ? talk.document : talk.receipt);
    if (row.operationType != devkit::kOperationCash) row.clientCode = talk.client;
    row.hDate = LocalNow();
    row.factoryNumber = m_settle.RowNumber(talk.registerId);
    row.operatorId = uint8_t(talk.operatorId);
    row.sFlag.assign(1, '+');   // not = "+": g++ 12 warns falsely (-Wrestrict)
    return sql->InsertHistory(this, notify, &row);
}

bool CSFasy2100::StoreRecord(const std::string& r) {
    if (r.size() < 2) return true;
    if (!sql || !sql->IsConnected()) return false;
    m_settle.BeforeRows();
    const char cls = r[0], kind = r[1];
    // AI and CI begin a document of their own; any other record goes on with the one open.
    if (!((cls == 'A' || cls == 'C') && kind == 'I') && !KnowOpenDocument()) return false;
    // A code announcement belongs to the sale line right after it.
    if (cls != 'E') {
        auto talk = Talk().Lock();
        talk->codeAnnounced = false;
        talk->recordHeard = true;
    }
    HistoryRecord row;
    if (cls == 'A' && kind == 'I') {
        auto talk = Talk().Lock();
        talk->operatorId = int(Number(Sub(r, 16, 1)));
        talk->document = int(Number(Sub(r, 17, 4)));
        talk->mark = r.size() > 21 ? r[21] : ' ';
        talk->cashOpen = true;
        return true;
    }
    if (cls == 'A' && (kind == 'P' || kind == 'R')) {
        if (Talk().Lock()->mark == 'R') return true;
        row.operationType = devkit::kOperationCash;
        row.documentType = kDocumentCash;
        row.paymentType = uint8_t(Number(Sub(r, 2, 1)));
        row.summa = Amount(Sub(r, 3, 10));
        return StoreRow(row, devkit::kNoticeCash);
    }
    if (cls == 'A' && kind == 'F') {
        HistoryRecord close;
        close.hDate = ParseDateTime(Sub(r, 2).c_str(), "DD/MM/YY hh:mm");
        const Fasy2100State talk = Talk().Copy();
        close.ticketNumber = Format("%d", talk.document);
        close.factoryNumber = m_settle.RowNumber(talk.registerId);
        if (!sql->UpdateHistory(this, devkit::kNoticeReceiptClosed, &close, true, false, 0, close.factoryNumber))
            return false;
        Talk().Lock()->cashOpen = false;
        return true;
    }
    if (cls == 'C' && kind == 'I') {
        const int receipt = int(Number(Sub(r, 17)));
        if (!SettleEarlierReceipt(receipt)) return false;
        {
            auto talk = Talk().Lock();
            talk->operatorId = int(Number(Sub(r, 16, 1)));
            talk->receipt = receipt;
            talk->receiptOpen = true;
        }
        NotifyLinked(devkit::kNoticeReceiptOpen, nullptr);
        return true;
    }
    if (cls == 'C' && kind == 'A') {
        Talk().Lock()->codeAnnounced = true;
        row.plu = NoSpaces(Sub(r, 2, 16));
        row.operationType = devkit::kOperationSale;
        return StoreRow(row, devkit::kNoticeSale);
    }
    if (cls == 'E') {
        if (!KnowAnnouncedCode()) return false;
        const uint8_t department = Department(r.size() > 2 ? r[2] : 0);
        const double price = Amount(Sub(r, 3, 10));
        double quantity = Number(Sub(r, 13, 7)) / 1000;
        if (Negative(kind)) quantity = -quantity;
        bool announced = false;
        {
            auto talk = Talk().Lock();
            if (r.size() > 20) talk->operatorId = int(Number(Sub(r, 20, 1)));
            announced = talk->codeAnnounced;
        }
        if (kind == 'S') WriteEvent(kEventStorno, RegisterId(), nullptr, nullptr);
        if (announced) return SaleAfterCode(department, price, quantity);
        return SaleLine("", department, price, quantity);
    }
    if ((cls == 'S' || cls == 'V') && r.size() == kDiscountRecord) {
        const int digit = int(Number(Sub(r, 2, 1)));
        row.operationType = digit < 4 ? kOperationReceiptDiscount : devkit::kOperationDiscount;
        row.summa = Amount(Sub(r, 5, 10));
        if (Negative(kind)) row.summa = -row.summa;
        return StoreRow(row, devkit::kNoticeDiscount);
    }
    if (cls == 'S' || cls == 'V') {
        const std::string code = NoSpaces(Sub(r, 2, 13));
        const uint8_t department = Department(r.size() > 15 ? r[15] : 0);
        const double price = Amount(Sub(r, 16, 7));
        double quantity = Number(Sub(r, 23, 5)) / 1000;
        if (Negative(kind)) quantity = -quantity;
        if (r.size() > 28) Talk().Lock()->operatorId = int(Number(Sub(r, 28, 1)));
        return SaleLine(code, department, price, quantity);
    }
    if (cls == 'C' && (kind == 'P' || kind == 'R')) {
        row.operationType = devkit::kOperationPayment;
        row.paymentType = Talk().Lock()->client.empty() ? uint8_t(Number(Sub(r, 2, 1))) : kClientPayment;
        row.summa = Amount(Sub(r, 3, 10));
        return StoreRow(row, devkit::kNoticePayment);
    }
    if (cls == 'C' && kind == 'T') {
        const double total = Amount(Sub(r, 2));
        double stored = 0;
        if (!sql->GetTicketTotal(eqId, &stored, 0, Own())) return false;
        std::string client;
        {
            auto talk = Talk().Lock();
            if (!devkit::SameMoney(stored, total)) talk->sumMismatch = true;
            client = talk->client;
        }
        if (!client.empty()) {
            if (GetServerSqlFlags().enableCredit) sql->DecreaseClientCredit(stored, client.c_str());
            sql->AddClientAccumSumma(stored, client.c_str());
        }
        return true;
    }
    if (cls == 'C' && kind == 'F') return ReceiptClose(r);
    return true;
}

bool CSFasy2100::SaleLine(const std::string& code, uint8_t department, double price, double quantity, int notify) {
    if (!CloseOpenRows()) return false;
    PluRecord goods;
    bool stockTaken = false;
    if (!code.empty()) {
        double q = quantity;
        if (!sql->GetPlu(code.c_str(), sectionId.c_str(), &q, &goods)) return false;
        if (!goods.plu.empty()) {
            if (!sql->DecreasePluStock(quantity, goods.plu.c_str(), sectionId.c_str())) return false;
            stockTaken = true;
        }
    }
    HistoryRecord row;
    row.operationType = devkit::kOperationSale;
    row.plu = goods.plu.empty() ? code : goods.plu;
    row.price = goods.plu.empty() ? price : goods.price;
    row.department = department;
    row.q = quantity;
    row.summa = LineSum(price, quantity);
    if (StoreRow(row, notify)) return true;
    if (stockTaken) sql->DecreasePluStock(-quantity, goods.plu.c_str(), sectionId.c_str());
    return false;
}

bool CSFasy2100::SaleAfterCode(uint8_t department, double price, double quantity) {
    Talk().Lock()->codeAnnounced = false;
    TicketRowRecord announced;
    const std::string own = Own();
    if (!sql->GetOpenTicketItems(eqId, &announced, 0, own)) return false;
    if (!announced.found || announced.q != 0) return SaleLine("", department, price, quantity);
    PluRecord goods;
    double q = quantity;
    if (!sql->GetPlu(announced.plu.c_str(), sectionId.c_str(), &q, &goods)) return false;
    const bool known = !goods.plu.empty();
    if (known && !sql->DecreasePluStock(quantity, goods.plu.c_str(), sectionId.c_str())) return false;
    HistoryRecord row;
    row.plu = known ? goods.plu : announced.plu;
    row.price = known ? goods.price : price;
    row.department = department;
    row.operatorId = uint8_t(Talk().Lock()->operatorId);
    row.q = quantity;
    row.summa = LineSum(price, quantity);
    if (sql->UpdateHistory(this, devkit::kNoticeSale, &row, false, true, 0, own)) return true;
    if (known) sql->DecreasePluStock(-quantity, goods.plu.c_str(), sectionId.c_str());
    return false;
}

bool CSFasy2100::ReceiptClose(const std::string& r) {
    HistoryRecord close;
    close.hDate = ParseDateTime(Sub(r, 2).c_str(), "DD/MM/YY hh:mm");
    const Fasy2100State talk = Talk().Copy();
    close.ticketNumber = Format("%d", talk.receipt);
    close.factoryNumber = m_settle.RowNumber(talk.registerId);
    close.clientCode = talk.client;
    if (talk.sumMismatch) {
        TicketEventRecord ev{close.ticketNumber, close.hDate, close.factoryNumber};
        WriteEvent(kEventWrongSum, "", &ev, nullptr);
        Talk().Lock()->sumMismatch = false;
    }
    if (!sql->UpdateHistory(this, devkit::kNoticeReceiptClosed, &close, true, false, 0, close.factoryNumber))
        return false;
    // The receipt has ended, and with it its client.
    auto ended = Talk().Lock();
    ended->client.clear();
    ended->receiptOpen = false;
    return true;
}
