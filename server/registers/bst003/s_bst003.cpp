/*
 * Turns the register's requests into rows of the receipt and the server's calls into commands on
 * the link. A request arrives in a hook on the port thread, which fills the answer, skips the
 * writing when it is a repeat, and otherwise stores a row through the device's database object. A
 * card payment leaves that thread: a worker asks the terminal and puts the outcome into the
 * conversation, and a later request of the same amount collects it. Loading goods and reading
 * counters share one walk over the goods list, which calls back per item, and m_loadMode decides
 * what each call does. The conversation's lock is held for short steps and never while
 * m_settleLock is being taken.
 */
#include "server/registers/bst003/s_bst003.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "common/format.h"
#include "common/logger.h"
#include "common/strict_number.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "server/control/device_factory.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"
#include "server/devkit/payment_terminal.h"
#include "server/devkit/receipt_journal.h"
#include "server/devkit/serial_link.h"

namespace {

constexpr int kNoticeReceiptOpen = devkit::kNoticeReceiptOpen;
constexpr int kNoticeLine = devkit::kNoticeSale;
constexpr int kNoticeDiscount = devkit::kNoticeDiscount;
constexpr int kNoticePayment = devkit::kNoticePayment;
constexpr int kNoticeClosed = devkit::kNoticeReceiptClosed;
constexpr uint8_t kDocumentService = 2;
constexpr uint8_t kDocumentCleared = 255;   // written as 0 by the close
constexpr size_t kNameWidth = 40;
// Card payment states answered to the register.
constexpr int kPaymentRunning = 251;
// No terminal took the payment: the worker could not be started, or it found no linked terminal.
constexpr int kPaymentNoWorker = 252;
constexpr int kPaymentFailed = 253;
// The register gets this for any collected outcome other than 0, so the terminal's own code does
// not reach it.
constexpr int kPaymentRefused = 254;
constexpr int kPaymentBusy = 255;

// The password goes into one byte of every frame's header; factoryNumber holds the unit discounts
// are rounded to ("Округлять до"), none or 0 for kopecks.
template <class Device>
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    // Both values are read before Fits() is asked, so one check covers the two; a row that fails
    // it makes no device.
    CRowSettings settings(row);
    const auto password = uint8_t(settings.Compsw(0, MaxOfBits(8)));
    const double unit = settings.Sum(EqFactoryNumberLabel(row.eqType), row.factoryNumber, 0, 0);
    if (!settings.Fits()) return nullptr;
    return std::make_shared<Device>(row.eqId, row.sectionId.c_str(), penny, row.mode, password, row.netNumber, unit);
}
CDeviceRegistrar g_bst003(CSBst003::kEqType, Make<CSBst003>);
CDeviceRegistrar g_bst004(CSBst004::kEqType, Make<CSBst004>);
CDeviceRegistrar g_mtt201(CSMtt201::kEqType, Make<CSMtt201>);

// Amounts in replies are five bytes, low byte first: 1234 (0x04D2) becomes D2 04 00 00 00.
std::string Le40(int64_t v) {
    std::string s;
    devkit::PutLittleEndian(s, uint64_t(v), 5);
    return s;
}

// The register sends the year as an offset from 2000, so 24 becomes 2024; the other fields are
// taken as sent.
SysTime When(const Bst003Stamp& s) {
    SysTime t;
    t.day = s.day;
    t.month = s.month;
    t.year = uint16_t(2000 + s.year);
    t.hour = s.hour;
    t.minute = s.minute;
    t.second = s.second;
    return t;
}

}  // namespace

// ---- request dispatcher -------------------------------------------------------------------------

int CSBst003RequestDispatcher::Cash(bool repeat, double amount, const Bst003Stamp& s, uint16_t doc) {
    // A repeat must not add a second cash row, so it is answered with 0 before anything is
    // written.
    if (repeat || !m_device.sql) return 0;
    HistoryRecord row;
    row.operationType = devkit::kOperationCash;
    row.documentType = kDocumentService;
    row.summa = amount;
    row.hDate = When(s);
    row.ticketNumber = Format("%d", int(doc));
    row.operatorId = s.operatorId;
    row.factoryNumber = m_device.Own();
    return m_device.sql->InsertHistory(&m_device, devkit::kNoticeCash, &row) ? 0 : kBst003ServerError;
}

int CSBst003RequestDispatcher::OnRequest80(bool repeat, uint32_t amount, uint16_t, const Bst003Stamp& s, uint16_t doc,
                                           uint16_t) {
    return Cash(repeat, m_device.Money(amount), s, doc);
}

int CSBst003RequestDispatcher::OnRequest81(bool repeat, uint32_t amount, uint16_t, const Bst003Stamp& s, uint16_t doc,
                                           uint16_t) {
    // Cash out is stored as the same kind of row as cash in with the sign turned, so adding the
    // rows gives the net movement.
    return Cash(repeat, -m_device.Money(amount), s, doc);
}

// Answers with 46 bytes of goods data (name 40, price 5, department 1) and then records the sale.
// The answer is built from the database on a repeat too; only the stock change and the row are
// skipped. Stock is taken before the row is inserted, so a failed insert has to give it back.
int CSBst003RequestDispatcher::OnRequest129(bool repeat, int64_t quantity, const std::string& code, uint8_t op,
                                            std::string& goods, uint8_t* flag, std::string* value, bool cancel) {
    m_device.ReceiptStart(repeat);
    // The optional outputs get their values before the first return, so they are defined for the
    // "not found" answers as well.
    if (flag) *flag = 0;
    if (value) *value = Le40(0);
    CSqlManager* sql = m_device.sql.get();
    if (!sql) return kBst003NotFound;
    double q = double(quantity) / 1000.0;
    PluRecord plu;
    if (!sql->GetPlu(code.c_str(), m_device.sectionId.c_str(), &q, &plu)) return kBst003NotFound;
    // A record that is not found but still carries a code is known yet cannot be sold now; an
    // empty code means nothing matched.
    if (!plu.found) return plu.plu.empty() ? kBst003NotFound : kBst003NotAvailable;
    // The answer's price is 40 bits: a wider one would wrap into another price.
    int64_t price = 0;
    if (!devkit::GoodsMoney(m_device, plu.plu, devkit::GoodsValue::Price, plu.salePrice, devkit::BitsField(40), price))
        return kBst003NotFound;
    // The width and the precision of 40 pad short names and cut long ones, which keeps the price
    // at a fixed offset.
    goods = Format("%-40.40s", plu.pluName.c_str());
    goods += Le40(price);
    goods.push_back(char(plu.department));
    if (repeat) return 0;
    // Computed again from the request because q was passed to GetPlu by address; 1500 thousandths
    // is 1.5.
    const double sold = double(quantity) / 1000.0;
    if (!sql->DecreasePluStock(sold, plu.plu.c_str(), m_device.sectionId.c_str())) return 0;
    sql->CloseTicketRows(m_device.eqId, 0, m_device.Own());
    HistoryRecord row;
    row.plu = plu.plu;
    row.price = plu.price;
    row.q = sold;
    row.department = plu.department;
    row.operatorId = op;
    // The sum uses salePrice, the price the register was just told, while row.price keeps the
    // record's own price.
    row.summa = sold * plu.salePrice;
    row.factoryNumber = m_device.Own();
    row.operationType = devkit::kOperationSale;
    row.sFlag = "+";
    if (cancel) m_device.WriteEvent(kEventStorno, row.factoryNumber, nullptr, nullptr);
    if (sql->InsertHistory(&m_device, kNoticeLine, &row)) return 0;
    // The row was not stored, so the negative quantity puts the stock back: 1.5 taken above is
    // returned as -1.5.
    sql->DecreasePluStock(-sold, plu.plu.c_str(), m_device.sectionId.c_str());
    return kBst003ServerError;
}

// A sale by price alone: no goods are looked up and no stock moves, so a repeat has nothing to
// answer with but 0. ReceiptStart still comes first, because part of its work is done for repeats
// too. A quantity of 1500 at a price of 20.00 gives a sum of 30.00.
int CSBst003RequestDispatcher::OnRequest128(bool repeat, int64_t quantity, uint32_t price, uint8_t department,
                                            uint8_t op, uint8_t, bool cancel) {
    m_device.ReceiptStart(repeat);
    if (repeat) return 0;
    CSqlManager* sql = m_device.sql.get();
    if (!sql) return kBst003ServerError;
    sql->CloseTicketRows(m_device.eqId, 0, m_device.Own());
    HistoryRecord row;
    row.price = m_device.Money(price);
    row.q = double(quantity) / 1000.0;
    row.summa = row.q * row.price;
    row.department = department;
    row.operatorId = op;
    row.factoryNumber = m_device.Own();
    row.operationType = devkit::kOperationSale;
    row.sFlag = "+";
    if (cancel) m_device.WriteEvent(kEventStorno, row.factoryNumber, nullptr, nullptr);
    return sql->InsertHistory(&m_device, kNoticeLine, &row) ? 0 : kBst003ServerError;
}

// Amounts stay in the register's units until the row is filled. Operation 1 looks up the client's
// card and works out the discount, or with cancel takes back the discount already given; operation
// 0 records the amount as sent. The client kept in the conversation here is the one whose code the
// close writes.
int CSBst003RequestDispatcher::OnRequest131(bool repeat, int operation, int64_t amount, uint8_t op,
                                            const std::string* code, std::string* client, bool cancel) {
    m_device.ReceiptStart(repeat);
    CSqlManager* sql = m_device.sql.get();
    if (!sql || operation == 2) return kBst003NotSupported;
    double value = double(amount);   // in the register's units
    if (operation == 1 && cancel) {
        m_device.Talk().Lock()->client = ClientRecord{};
        HistoryRecord filter;
        filter.sFlag = "+";
        filter.operationType = devkit::kOperationDiscount;
        TicketRowRecord last;
        if (sql->FindTicketRows(m_device.eqId, &filter, &last, m_device.Own()) && last.found) {
            // With kopecks, a discount row of -1.50 is answered as 150 and gives a value of +150,
            // so the new row of 1.50 cancels the old one. The name field is sent as 40 spaces to
            // keep the layout. If no such row is found, the amount sent by the register stands.
            const double units = std::fabs(last.summa) * (m_device.penny ? 100.0 : 1.0);
            if (client) *client = std::string(kNameWidth, ' ') + Le40(std::llround(units));
            value = -last.summa * (m_device.penny ? 100.0 : 1.0);
        }
    } else if (operation == 1) {
        ClientRecord c;
        if (!code || !sql->GetClient(code->c_str(), &c, nullptr)) return kBst003NotSupported;
        m_device.Talk().Lock()->client = c;
        // The discount is worked out without signs and gets the amount's sign afterwards, so both
        // directions round alike. With a rounding unit of 1, 5 percent of 1230 is 61.5 and becomes
        // 62; for -1230 the value is -62.
        const double d =
            RoundToStep(int(RoundMode::HalfUp), std::fabs(c.discount) * std::fabs(double(amount)) / 100.0, m_device.RoundingUnit());
        if (client) *client = Format("%-40.40s", c.clientName.c_str()) + Le40(std::llround(d));
        value = amount < 0 ? -d : d;
    }
    // Placed after the lookups so that a repeat still gets the client's name and discount.
    if (repeat) return 0;
    sql->CloseTicketRows(m_device.eqId, 0, m_device.Own());
    HistoryRecord row;
    row.summa = m_device.penny ? value / 100.0 : value;
    row.operationType = devkit::kOperationDiscount;
    row.department = 1;
    row.operatorId = op;
    row.factoryNumber = m_device.Own();
    row.sFlag = "+";
    if (!sql->InsertHistory(&m_device, kNoticeDiscount, &row)) return kBst003ServerError;
    // The event follows the row here, so a discount that could not be stored leaves no event.
    if (cancel) m_device.WriteEvent(kEventStorno, row.factoryNumber, nullptr, nullptr);
    return 0;
}

int CSBst003RequestDispatcher::StartWorker(int64_t requested) {
    // The payment holds the device for the whole of its work (StartPayment). A device that is
    // ending starts none: the register asks the next one.
    CWorkGate::Pass inHand = m_device.requestsInHand.TryEnter();
    if (!inHand) return kPaymentBusy;
    {
        // The state is set before the worker starts, because the worker throws its result away
        // when it finds paying false. The old outcome is cleared so that it cannot be collected as
        // this payment's.
        auto talk = m_device.Talk().Lock();
        talk->paying = true;
        talk->requested = requested;
        talk->money = m_device.Money(requested);
        talk->eqId = m_device.eqId;
        talk->outcome.reset();
    }
    if (m_device.StartPayment(std::move(inHand), requested)) return 0;
    // No worker will ever fill the outcome, so the mark is taken back; otherwise later requests
    // would be told to keep asking.
    m_device.Talk().Lock()->paying = false;
    return kPaymentNoWorker;
}

// A null card means a plain payment (135), which is stored as a row. Otherwise this is a card
// payment (136) that the register polls: the first request for 500 starts the worker and returns 0
// with 0 paid, requests made before the terminal answers get the same, and the first one after an
// approval gets 0 with 500 paid. A refusal gives kPaymentRefused with 0 paid.
int CSBst003RequestDispatcher::OnRequest135(bool repeat, int kind, int64_t amount, uint8_t op, uint8_t* card,
                                            std::string* paid) {
    if (amount == 0) return 0;
    CTalkRef<CBst003Talk> talk = m_device.Talk();
    // Tested before the repeat check, so a repeated request also learns that a card payment is
    // still open.
    if (!card && kind != 0 && m_device.paymTermId && talk.Lock()->paying) return kPaymentRunning;
    if (repeat) return 0;
    m_device.ReceiptStart(false);
    if (!card) {
        if (talk->WorkRunning()) return kPaymentBusy;
        CSqlManager* sql = m_device.sql.get();
        if (!sql) return 0;
        sql->CloseTicketRows(m_device.eqId, 0, m_device.Own());
        HistoryRecord row;
        row.operationType = devkit::kOperationPayment;
        row.paymentType = uint8_t(kind);
        row.summa = m_device.Money(amount);
        row.operatorId = op;
        row.factoryNumber = m_device.Own();
        row.sFlag = "+";
        sql->InsertHistory(&m_device, kNoticePayment, &row);
        return 0;
    }
    *card = 1;
    // Zero remains the paid amount on each path below that has no approval to report; only a
    // collected result overwrites it.
    if (paid) *paid = Le40(0);
    if (!m_device.paymTermId) return 0;
    // True when, for example, 500 was approved and not collected and the register now asks for
    // 700. The lock ends with the lambda, before the device is parted from that conversation.
    const bool another = [&] {
        auto state = talk.Lock();
        return state->Owed() && state->requested != amount;
    }();
    if (another && m_device.PartFromOwed()) {
        // The approval stays with the line it was asked on: the request is this register's own.
        talk = m_device.Talk();
        m_joined.reset();
    }
    // Both are filled under the lock and acted on after it is released: collected is the outcome
    // this request may take, dropped is an approved amount that it does not match.
    std::optional<int> collected;
    std::optional<int64_t> dropped;
    {
        // Collected once, also when the device that started it has been made again meanwhile, and
        // only by a request of its own amount: another amount is another payment, which the
        // terminal is asked for (an approval the register never collected leaves the card charged).
        auto state = talk.Lock();
        // Its request joined a payment that turned out to be another register's (the two were
        // parted): one asked now on a guess could charge a card twice.
        const std::optional<std::weak_ptr<IConversation>> joined = std::exchange(m_joined, std::nullopt);
        // The exchange has already emptied m_joined, so the refusal is given once and a further
        // request is judged afresh.
        if (joined && joined->lock() != talk.Shared() && !state->paying) return kPaymentRefused;
        // If the payment was started for another equipment row, the conversation is remembered in
        // m_joined. The next request can then tell whether it is still talking about the same
        // payment.
        if (state->paying && !state->outcome) {
            // The terminal has it: the register asks again.
            if (state->eqId != m_device.eqId) m_joined = talk.Shared();
            return 0;
        }
        // With 500 approved, a request for 500 collects it, while one for 700 marks 500 as dropped
        // and goes on to a payment of its own. A refusal of another amount is cleared without a
        // trace.
        if (state->paying && state->requested == amount) collected = state->outcome;
        else if (state->paying && *state->outcome == 0) dropped = state->requested;
        state->paying = false;
        state->outcome.reset();
    }
    if (dropped) LogApprovalDropped(m_device.eqId, m_device.Money(*dropped));
    // Wakes the worker waiting for its result to be collected. It must run after the
    // conversation's lock is released: the worker takes that lock while holding m_settleLock, so
    // the opposite order here could deadlock.
    m_device.PaymentSettled();
    if (collected) {
        if (paid) *paid = Le40(amount);
        return *collected != 0 ? kPaymentRefused : 0;
    }
    // A payment forgotten by a close may still be on the terminal: the register asks again.
    if (talk->WorkRunning()) return 0;
    return StartWorker(amount);
}

// Closes the receipt: a card payment still open is forgotten, paid and total are compared, and the
// receipt's rows get their number, date and client. Forgetting the payment comes before the repeat
// check, as doing it twice changes nothing.
int CSBst003RequestDispatcher::OnRequest144(bool repeat, const Bst003Stamp& s, uint16_t ticket, uint16_t,
                                            std::string*) {
    m_joined.reset();
    m_device.ForgetPayment();
    if (repeat) return 0;
    CSqlManager* sql = m_device.sql.get();
    if (!sql) return kBst003ServerError;
    const std::string factory = m_device.Own();
    const std::string number = Format("%d", int(ticket));
    const SysTime when = When(s);
    double t = 0, p = 0;
    if (sql->GetTicketTotal(m_device.eqId, &t, 0, factory) && sql->GetTicketPaymentTotal(m_device.eqId, &p, factory)) {
        // Compared as whole hundredths, since doubles for equal sums can differ in their last
        // bits. A total of 10.10 paid with 20.00 compares 1010 with 2000.
        const int64_t tc = devkit::MoneyToHundredths(t), pc = devkit::MoneyToHundredths(p);
        if (pc > tc) {
            HistoryRecord change;
            change.operationType = devkit::kOperationPayment;
            // The change is a negative payment, 10.10 - 20.00 = -9.90, which brings the payments
            // down to the total.
            change.summa = t - p;
            change.operatorId = s.operatorId;
            change.factoryNumber = factory;
            change.sFlag = "*";
            sql->InsertHistory(&m_device, 0, &change);
        } else if (pc < tc) {
            // An underpaid receipt is still closed; the difference is only recorded as an event.
            TicketEventRecord ev;
            ev.ticketNumber = number;
            ev.date = when;
            ev.factoryNumber = factory;
            m_device.WriteEvent(kEventWrongSum, "", &ev, nullptr);
        }
    }
    HistoryRecord close;
    close.hDate = when;
    close.ticketNumber = number;
    close.factoryNumber = factory;
    // Has to be read before EndReceipt, which clears the client.
    close.clientCode = m_device.Talk().Lock()->client.code;
    close.operatorId = s.operatorId;
    close.documentType = t < 0 ? 1 : kDocumentCleared;
    m_device.EndReceipt();
    return sql->UpdateHistory(&m_device, kNoticeClosed, &close, true, false, 0, factory) ? 0 : kBst003ServerError;
}

// Annuls the receipt. The receipt's state ends whether or not the rollback succeeds, so the next
// row opens a new one; the reply code reports the rollback alone.
int CSBst003RequestDispatcher::OnRequest145(bool repeat, const Bst003Stamp&, uint16_t, uint16_t) {
    m_joined.reset();
    m_device.ForgetPayment();
    if (repeat) return 0;
    m_device.WriteEvent(kEventVoid, m_device.Own(), nullptr, nullptr);
    m_device.NotifyLinked(kNoticeClosed, nullptr);
    m_device.EndReceipt();
    CSqlManager* sql = m_device.sql.get();
    return sql && sql->RollbackTicket(m_device.eqId, m_device.sectionId.c_str(), true, 0, m_device.Own())
               ? 0
               : kBst003ServerError;
}

// ---- device -------------------------------------------------------------------------------------

CSBst003::CSBst003(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t password, uint8_t netNumber,
                   double roundingUnit)
    : ICashReg(eqId, sectionId, penny, eqMode), CBst003(m_port, netNumber, password, eqMode != kModeOffLine) {
    // A unit of zero or below leaves the member's default in place.
    if (roundingUnit > 0) m_roundingUnit = roundingUnit;
    // From here requests reach the hooks defined above instead of the base class's empty ones.
    requestDispatcher = std::make_unique<CSBst003RequestDispatcher>(*this, *this);
    // What a work of another register's left open is settled once it ends.
    m_payment.ThenEach([this](const IConversation& talk) { m_settle.WorkEnded(talk); });
}

CSBst003::~CSBst003() {
    // The port is closed before the worker is woken, because a worker that still found the port
    // alive would go back to waiting.
    m_port.Close();
    // A card payment's worker ends while everything it uses is still here; the line is closed, so
    // it waits for no register.
    PaymentSettled();
    // The worker's function uses this object, so it has to finish before any member is destroyed.
    m_payment.Join();
}

std::string CSBst003::GetName() { return "КСА \"БСТ-003-Ф\""; }

// The register's number as its rows carry it, stored and kept to alike.
std::string CSBst003::Own() { return m_settle.RowNumber(FactoryNumber()); }

void CSBst003::Identified(const std::string& factory) {
    m_talk.Answered(factory);
    m_settle.Heard(factory);
}

void CSBst003::OnError(const char* text) {
    LogPrint("[%s (%s)] %s", ShortName(), FactoryNumber().c_str(), text ? text : "");
    // A line that failed carries no payment's result any more.
    PaymentSettled();
}

std::string CSBst003::GetErrorText() {
    // Negative codes are the server's own errors; the rest are results of the link and are looked
    // up in its table.
    if (lastError < 0) return ICashReg::GetErrorText();
    return CBst003::GetErrorText(lastError);
}

bool CSBst003::Fail(int result) {
    lastError = result;
    return false;
}

// Prepares for a row of the receipt and opens the receipt on its first one. BeforeRows runs for
// repeats too. The open flag is tested and set under one lock, so one receipt gives one opening
// notice, and the client is cleared so that the previous receipt's does not carry over.
void CSBst003::ReceiptStart(bool repeat) {
    m_settle.BeforeRows();
    if (repeat) return;
    {
        auto talk = Talk().Lock();
        if (talk->receiptOpen) return;
        talk->receiptOpen = true;
        talk->client = ClientRecord{};
    }
    // Sent after the lock is released, so the linked devices' handling does not run under it.
    NotifyLinked(kNoticeReceiptOpen, nullptr);
}

void CSBst003::EndReceipt() {
    auto talk = Talk().Lock();
    talk->receiptOpen = false;
    talk->client = ClientRecord{};
}

// Clearing paying is enough: the worker then discards its result and Owed() reports nothing, so
// the amount and row may stay as they are. The terminal itself is not stopped.
void CSBst003::ForgetPayment() {
    {
        auto talk = Talk().Lock();
        talk->paying = false;
        talk->outcome.reset();
    }
    PaymentSettled();
}

void CSBst003::PaymentSettled() {
    { std::lock_guard lock(m_settleLock); }
    m_settled.notify_all();
}

bool CSBst003::StartPayment(CWorkGate::Pass inHand, int64_t requested) {
    // The worker holds the conversation it writes into, which may outlive this device.
    const CTalkRef<CBst003Talk> talk = Talk();
    // The function copies the conversation's reference and the converted amount, and the pass
    // moves in with it, so the work counts as in hand until the wait at its end is over.
    return m_payment.Start(std::move(inHand), talk.Shared(), [this, talk, amount = Money(requested)] {
        const devkit::CardPayment p = devkit::AskLinkedTerminal(*this, devkit::kPaySale, amount);
        // No terminal gives 252 and a failed exchange gives 253; otherwise the terminal's own code
        // is kept, where 0 is an approval.
        const int result = !p.found ? kPaymentNoWorker : p.ok ? p.resultCode : kPaymentFailed;
        {
            auto state = talk->Lock();
            // A payment forgotten meanwhile (a close, an annulment, another amount) keeps no result.
            if (!state->paying) return;
            state->outcome = result;
        }
        // The register collects the result with its next request, on this line while it works. The
        // table's close of the port (past its finish wait) is no event of ours: the wait looks again.
        const auto until = std::chrono::steady_clock::now() + Timeout(kBst003CollectTimeout, std::chrono::seconds(10));
        const auto look = Timeout("bst003.collect_look", std::chrono::milliseconds(200));
        std::unique_lock lock(m_settleLock);
        // Waits until the result is collected or forgotten, the port is gone or the time is up.
        // Each wait lasts at most one look, 200 ms by default, and the last is cut to the
        // deadline, so a port closed without a notification is noticed soon.
        while (talk->Lock()->paying && m_port.Alive() && std::chrono::steady_clock::now() < until)
            m_settled.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + look));
    });
}

void CSBst003::GetInfo(std::string& info, size_t size, int& flag) {
    info.clear();
    flag = 0;
    if (!devkit::SerialUsable(m_port)) {
        // Without a usable port the number read earlier may no longer be that of the register on
        // the line.
        ForgetFactoryNumber();
        return;
    }
    // The number is not in Command's result: the command dispatcher stores it when the answer
    // arrives, and it is read from there below.
    const int r = Command(std::string(1, char(kBstInfo)));
    if (r != kBst003Ok) {
        lastError = r;
        return;
    }
    // One byte of size is left for a terminator; the test for zero keeps size - 1 from wrapping
    // round to a huge value.
    info = size ? std::string(CutTo(FactoryNumber(), size - 1)) : std::string();
    flag = 1;
}

bool CSBst003::LoadPlu(bool markedOnly) {
    lastError = 0;
    // Asks for the information first, so a silent register fails here before the walk over the
    // goods begins.
    const int r = Command(std::string(1, char(kBstInfo)));
    if (r != kBst003Ok) return Fail(r);
    m_loadMode = true;
    CSqlManager walker;
    return walker.SendOfflinePlu(this, kCapacity, markedOnly);
}

bool CSBst003::SendPlu(const OfflinePluRecord& plu) { return m_loadMode ? WriteGoods(plu) : ReadCounter(plu); }

// A goods item takes three commands: one record with the price, one with the name, then a reset of
// its counter. The first failure stops the item and its code stays in lastError.
bool CSBst003::WriteGoods(const OfflinePluRecord& plu) {
    // The goods record's price is 32 bits: a wider one would load another price.
    int64_t price = 0;
    if (!devkit::GoodsMoney(*this, plu.plu, devkit::GoodsValue::Price, plu.price, devkit::BitsField(32), price))
        return devkit::RefuseValue(*this, plu.plu, devkit::GoodsValue::Price);
    std::string a{char(kBstWriteGoods), 1};
    devkit::PutLittleEndian(a, uint64_t(plu.npp), 2);
    // Braces make this two bytes, 1 and 0; with parentheses it would be read as a count and a
    // character, giving a single zero byte.
    a += std::string{1, 0};
    devkit::PutLittleEndian(a, uint64_t(price), 4);
    int r = Command(a);
    if (r != kBst003Ok) return Fail(r);
    std::string b{char(kBstWriteGoods), 1};
    devkit::PutLittleEndian(b, uint64_t(plu.npp), 2);
    b += std::string{2, 1};
    b += Format("%-40.40s", plu.pluName.c_str());
    if ((r = Command(b)) != kBst003Ok) return Fail(r);
    // Goods are numbered from 1 and counters from 0, so item 1 resets counter 0. Without the
    // reset, sales of the item previously in this place would be counted as the new one's.
    if ((r = SetValue29(uint16_t(plu.npp - 1))) != kBst003Ok) return Fail(r);
    lastError = 0;
    return true;
}

bool CSBst003::ReadHistory() {
    lastError = 0;
    const int r = Command(std::string(1, char(kBstInfo)));
    if (r != kBst003Ok) return Fail(r);
    // Turns SendPlu into a counter read for this walk; it is set back to loading afterwards,
    // whatever the walk returned.
    m_loadMode = false;
    CSqlManager walker;
    m_historySql = std::make_unique<CSqlManager>();
    // Reading the counters loads nothing: the goods marks stay for the next load.
    const bool done = walker.SendOfflinePlu(this, kCapacity, false, false);
    m_historySql.reset();
    m_loadMode = true;
    return done;
}

bool CSBst003::ReadCounter(const OfflinePluRecord& plu) {
    std::string ask(1, char(kBstCounter));
    devkit::PutLittleEndian(ask, uint64_t(plu.npp - 1), 2);
    std::string answer;
    int r = Command(ask, &answer);
    if (r != kBst003Ok) return Fail(r);
    if (answer.size() != 4) return Fail(kBst003BadLength);
    // The four bytes are read as a signed number in thousandths and stored without the sign, so
    // both 2500 and -2500 give 2.5.
    const int32_t quantity = int32_t(devkit::ReadLittleEndian(answer, 0, 4));
    // Nothing was sold: no row is written and the counter needs no reset.
    if (quantity == 0) return true;
    if (!m_historySql) return Fail(kErrSql);
    HistoryRecord row;
    row.hDate = LocalNow();
    row.plu = plu.plu;
    row.price = plu.price;
    row.q = std::fabs(quantity / 1000.0);
    row.summa = RoundToStep(int(RoundMode::HalfUp), plu.price * row.q, m_roundingUnit);
    row.operationType = devkit::kOperationSale;
    row.factoryNumber = FactoryNumber();
    // Counter rows have no receipt number, so they carry the shift: shift 57 gives Z57.
    row.ticketNumber = Format("Z%u", unsigned(FactoryWord()));
    if (!m_historySql->InsertHistory(this, 0, &row)) return Fail(kErrSql);
    // The counter is reset only after its row is stored; in the opposite order a failed insert
    // would lose the quantity.
    if ((r = SetValue29(uint16_t(plu.npp - 1))) != kBst003Ok) return Fail(r);
    return true;
}
