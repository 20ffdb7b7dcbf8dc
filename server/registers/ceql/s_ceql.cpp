#include "server/registers/ceql/s_ceql.h"

#include <cmath>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "common/format.h"
#include "common/strict_number.h"
#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"
#include "server/devkit/payment_terminal.h"
#include "server/devkit/receipt_journal.h"
#include "server/devkit/serial_link.h"
#include "server/sql/server_sql_flags.h"
#include "common/money.h"

using namespace ceql;

const CeqlModel kCeqlModels[5] = {
    {25, "КСА \"ВМ 8014 СМ\"", "[ВМ 8014СМ (%d)] %s", {14, 22, 16, false, false}, false, false},
    {44, "КСА \"ВМ 8106 СМ\"", "[ВМ 8106СМ (%d)] %s", {14, 22, 16, false, false}, false, false},
    {65, "КСА \"БСТ-Микро-Люкс-Ф\"", "[БСТ-Микро-Люкс-Ф (%d)] %s", {14, 22, 16, false, false}, true, false},
    {71, "КСА \"Интеграл 105\"", "[Интеграл 105 (%d)] %s", {32, 30, 16, true, true}, false, true},
    {70, "КСА \"Интеграл 301\"", "[Интеграл 301 (%d)] %s", {24, 22, 16, true, false}, false, true},
};

namespace {

// Events for the linked video feed that the journal does not name.
enum : int {
    kNoticeReturn = 2,
    kNoticeItemDiscount = 4,
    kNoticeSubtotal = 6,
    kNoticeCash = 11,
    kNoticeZReport = 13,
};

constexpr uint8_t kPayCard = 2;
constexpr size_t kClientCodeWidth = 13;

// Which device reads its register's tape by the number's own bookmarks (BookmarkScope).
std::mutex g_tapeReaderLock;
std::map<int, const CSVM8014*> g_tapeReaders;
constexpr size_t kBstNameWidth = 14;

// The link password goes into 32 bits of the hello frame.
std::shared_ptr<ICashReg> Make(const CeqlModel& model, const EquipmentRecord& row, int penny) {
    CRowSettings settings(row);
    const auto password = uint32_t(settings.Compsw(0, MaxOfBits(32)));
    if (!settings.Fits()) return nullptr;
    return std::make_shared<CSVM8014>(model, row.eqId, row.sectionId.c_str(), penny, row.mode, row.netNumber,
                                      password);
}

CDeviceRegistrar g_vm8014(25, [](const EquipmentRecord& row, int penny) { return Make(kCeqlModels[0], row, penny); });
CDeviceRegistrar g_vm8106(44, [](const EquipmentRecord& row, int penny) { return Make(kCeqlModels[1], row, penny); });
CDeviceRegistrar g_bst(65, [](const EquipmentRecord& row, int penny) { return Make(kCeqlModels[2], row, penny); });
CDeviceRegistrar g_int105(71, [](const EquipmentRecord& row, int penny) { return Make(kCeqlModels[3], row, penny); });
CDeviceRegistrar g_int301(70, [](const EquipmentRecord& row, int penny) { return Make(kCeqlModels[4], row, penny); });

std::string Decimal(uint64_t value) { return Format("%llu", static_cast<unsigned long long>(value)); }

std::string Cut(std::string_view text, size_t width) { return std::string(CutTo(text, width)); }

}  // namespace

CSVM8014::CSVM8014(const CeqlModel& model, int eqId, const char* sectionId, int penny, uint8_t eqMode, int netNumber,
                   uint32_t linkPassword)
    : ICashReg(eqId, sectionId, penny, eqMode),
      CEQL(m_port, requestsInHand, netNumber, linkPassword, model.widths),
      m_model(model) {
    // What a work of another register's left open is settled once it ends.
    m_payment.ThenEach([this](const IConversation& talk) { m_settle.WorkEnded(talk); });
}

CSVM8014::~CSVM8014() {
    // The link's threads and the payment work call the hooks below; they end before any of this goes.
    Stop();
    m_payment.Join();
    std::lock_guard lock(g_tapeReaderLock);
    std::erase_if(g_tapeReaders, [this](const auto& reader) { return reader.second == this; });
}

bool CeqlState::InTheMiddle() const {
    return !client.code.empty() || clientCard != 0 || hasCheque || clientCardPending || !receiptClosed ||
           receiptOpenNotified || !discountTotalPending || outcome.has_value();
}

void CeqlState::PartPayment() {
    outcome.reset();
    chequeText.clear();
    hasCheque = false;
}

void CSVM8014::Log(const char* text) {
    if (!text || !*text) return;
    LogPrint(m_model.logPrefix, RegisterNumber(), text);
}

double CSVM8014::Money(int64_t units) const { return penny ? double(units) / 100.0 : double(units); }

int64_t CSVM8014::Units(double money) const { return devkit::MoneyToUnits(money, penny != 0); }

std::string CSVM8014::Number() const { return Format("%d", RegisterNumber()); }

// The register's number as its rows carry it, stored and kept to alike: register 0 has none.
std::string CSVM8014::Own() const { return m_settle.RowNumber(Number()); }

// ---- commands -----------------------------------------------------------------------------------

bool CSVM8014::LoadPlu(bool markedOnly) {
    lastError = 0;
    if (!markedOnly) {
        // A full load starts from an empty goods table.
        const int result = SendConfirmed(std::string("\x00\x1E\x0E\x11\x00", 5));
        if (result != 0) {
            lastError = result;
            return false;
        }
    }
    if (!sql) {
        lastError = kErrSql;
        return false;
    }
    return sql->SendOfflinePlu(this, kGoodsCapacity, markedOnly);
}

bool CSVM8014::SendPlu(const OfflinePluRecord& plu) {
    lastError = 0;
    uint64_t code = 0;
    int64_t price = 0, quantity = 0;
    // A code the register cannot hold, or an amount beyond its fields, is refused, not cut.
    if (!devkit::CodeFitsBits(plu.plu, kCodeBits)) return devkit::RefuseCode(*this, plu.plu);
    if (!devkit::ParseDigits(plu.plu, code)) {
        lastError = kErrData;
        return false;
    }
    if (!devkit::GoodsMoney(*this, plu.plu, devkit::GoodsValue::Price, plu.price, devkit::SignedBitsField(32), price))
        return devkit::RefuseValue(*this, plu.plu, devkit::GoodsValue::Price);
    if (!devkit::GoodsUnits(*this, plu.plu, devkit::GoodsValue::Quantity, plu.q, 3, devkit::SignedBitsField(32),
                            quantity))
        return devkit::RefuseValue(*this, plu.plu, devkit::GoodsValue::Quantity);
    if (m_model.ownGoodsMessage) return SendOwnGoods(plu, code, price, quantity);
    lastError = WritePlu(plu.npp, code, plu.pluName, int32_t(price), plu.department, 1, plu.taxGroup,
                         int32_t(quantity), 0);
    return lastError == 0;
}

bool CSVM8014::SendOwnGoods(const OfflinePluRecord& plu, uint64_t code, int64_t price, int64_t quantity) {
    std::string m("\x03\x17\x0D\xFE\x01\x11\x29", 7);
    devkit::PutLittleEndian(m, code, 6);
    m.append(8, '\0');
    m += FieldText(DeviceText(plu.pluName, false), kBstNameWidth, false);
    devkit::PutLittleEndian(m, uint64_t(price), 4);
    m.push_back(char(plu.department));
    m += std::string("\x01\x00", 2);
    devkit::PutLittleEndian(m, uint64_t(quantity), 4);
    m.append(2, '\0');
    int result = SendConfirmed(m);
    if (result == kCodeExists) {
        m[0] = '\x05';
        m += "\x13\x06";
        devkit::PutLittleEndian(m, code, 6);
        result = SendConfirmed(m);
    }
    lastError = result;
    return result == 0;
}

bool CSVM8014::ReadHistory() {
    lastError = 0;
    int result = RequestTapeConfirmed();
    // A bad bookmark has reset the bookmarks: the second reading starts afresh.
    if (result == kBadBookmark) result = RequestTapeConfirmed();
    lastError = result;
    return result == 0;
}

std::string CSVM8014::GetErrorText() {
    if (lastError < 0) return ICashReg::GetErrorText();
    return ceql::ErrorText(lastError);
}

void CSVM8014::GetInfo(std::string& info, size_t size, int& flag) {
    if (devkit::SerialUsable(m_port) && LinkAlive() && RegisterNumber() != 0) {
        info = Cut(Number(), size ? size - 1 : 0);
        flag = 1;
    } else {
        info.clear();
        flag = 0;
    }
}

// ---- lookups and payments (request thread) ------------------------------------------------------

int CSVM8014::FindPlu(uint64_t code, int32_t quantity, CeqlAnswer& answer, double& discount) {
    discount = 0;
    if (code == kClientCodeFollows) {
        Talk().Lock()->clientCardPending = true;
        return kLookupAskClient;
    }
    if (code == kTerminalCommand) return kLookupTerminal;
    if (!sql) return kLookupError;
    bool clientCode = false;
    ClientRecord chosen;
    {
        auto talk = Talk().Lock();
        clientCode = std::exchange(talk->clientCardPending, false);
        chosen = talk->client;
    }
    if (clientCode) {
        const bool hadClient = !chosen.code.empty();
        ClientRecord client;
        const bool found = sql->GetClient(Decimal(code).c_str(), &client, nullptr);
        Talk().Lock()->client = found ? client : ClientRecord{};
        if (!found) return hadClient ? kLookupClientRemoved : kLookupNoClient;
        devkit::ParseDigits(client.code, answer.code);
        answer.name = Cut(client.clientName, widths.print);
        return kLookupClient;
    }
    const double q = quantity == 0 ? 1.0 : quantity / 1000.0;
    PluRecord plu;
    if (!sql->GetPlu(Decimal(code).c_str(), sectionId.c_str(), &q, &plu)) return kLookupError;
    if (!plu.found) return plu.plu.empty() ? kLookupError : kLookupNoQuantity;
    const bool withClient = !chosen.code.empty();
    if (GetServerSqlFlags().enableCredit && withClient && chosen.credit - plu.salePrice * q < 0) return kLookupNoCredit;
    double percent = plu.discount;
    if (withClient && percent == 0 && !plu.noDiscount) percent = chosen.discount;
    // The answer's price is 32 bits of units and its discount 16 bits of hundredths of a percent:
    // wider, either would wrap into another.
    int64_t price = 0, hundredths = 0;
    if (!devkit::GoodsMoney(*this, plu.plu, devkit::GoodsValue::Price, plu.salePrice, devkit::SignedBitsField(32),
                            price) ||
        !devkit::GoodsUnits(*this, plu.plu, devkit::GoodsValue::Discount, std::fabs(percent), 2, devkit::BitsField(16),
                            hundredths))
        return kLookupError;
    devkit::ParseDigits(plu.plu, answer.code);
    answer.price = int32_t(price);
    answer.quantity = int32_t(q * 1000);
    answer.department = plu.department;
    answer.taxGroup = plu.taxGroup;
    answer.group = plu.pluGroup < 0 ? 2 : 1;
    answer.name = Cut(plu.pluName, widths.name);
    discount = percent;
    Talk().Lock()->receiptClosed = false;
    return kLookupGoods;
}

void CSVM8014::PrintDiscountTotal() {
    double total = 0;
    if (!sql || !sql->GetTicketDiscountTotal(eqId, &total, Own()) || total == 0) return;
    PrintLine("ИТОГ СКИДОК/НАЦЕНОК", true, false);
    const std::string value = PennyMoneyText(total, penny) + " ";
    const std::string pattern = Format("%%%d.%ds", int(widths.print), int(widths.print));
    PrintLine(Format(pattern.c_str(), value.c_str()), false, false);
    Talk().Lock()->discountTotalPending = false;
}

// ---- the card payment (request thread, payment work) -------------------------------------------

void CSVM8014::OnPayment(CeqlPayment& payment) {
    const bool another = [&] {
        const CTalkRef<CCeqlTalk> talk = Talk();
        auto state = talk.Lock();
        return state->Owed() && (state->outcome->type != payment.type || state->outcome->asked != payment.amount);
    }();
    // Asked on another line than an approval owed, it may be another register's payment: it goes
    // on with one of its own, the approval with the line it was asked on.
    if (another) m_talk.PartFromOwed();
    // The conversation of the register that asks: the work answers from it and into it.
    const std::shared_ptr<IConversation> held = m_talk.Get();
    CCeqlTalk& talk = static_cast<CCeqlTalk&>(*held);
    // The work of the device before still has the terminal: the register asks again.
    if (talk.WorkRunning()) {
        AnswerEnd('0', false);
        return;
    }
    if (TellKept(talk, payment)) return;
    // The request stays the one waiting on the link until the work has answered it (a status
    // 0x90 meanwhile is the register waiting, not a missed request). The work holds a pass of its
    // own: a device that ends lets it answer first, and past the table's bound it leaves its
    // outcome in the conversation.
    if (!m_payment.Start(requestsInHand, held, [this, &talk, payment]() mutable { Pay(talk, payment); })) {
        AnswerEnd('0', false);
        return;
    }
    m_payment.Join();
}

// The device ends and the register says its payment again: the outcome kept for that request is
// what the register waits for, told as the device made next would tell it. Anything else (the work
// still has the terminal, another payment) is that device's to serve.
bool CSVM8014::TellKeptWhileEnding(CeqlPayment& payment) {
    const std::shared_ptr<IConversation> held = m_talk.Get();
    CCeqlTalk& talk = static_cast<CCeqlTalk&>(*held);
    if (talk.WorkRunning()) return false;
    {
        auto state = talk.Lock();
        if (!state->outcome || state->outcome->type != payment.type || state->outcome->asked != payment.amount)
            return false;
    }
    return TellKept(talk, payment);
}

void CSVM8014::Pay(CCeqlTalk& talk, CeqlPayment& payment) {
    if (!ReadTapeForPayment()) return;
    std::string text;
    bool print = false;
    const bool ok = PayByCard(talk, payment, text, print);
    AnswerPayment(talk, payment, ok, text, print);
}

void CSVM8014::AnswerPayment(CCeqlTalk& talk, const CeqlPayment& payment, bool ok, const std::string& text,
                             bool print) {
    // What the terminal answered (kept by PayByCard) is out of the conversation while it is told,
    // and back in when the line could not carry it whole (closed under a device let go past the
    // table's bound): the register gets it when it says the request again. Its register answered
    // on another device meanwhile (its cable moved, this line left open with nothing on it): it is
    // not told here, where nothing reaches it, but when it asks again there.
    std::optional<CeqlOutcome> outcome = std::exchange(talk.Lock()->outcome, std::nullopt);
    if ((!outcome || !m_talk.Moved()) && (TellPayment(payment, ok, text, print) || !outcome)) return;
    auto state = talk.Lock();
    if (!state->outcome) state->outcome = std::move(outcome);
}

bool CSVM8014::TellKept(CCeqlTalk& talk, CeqlPayment& payment) {
    std::optional<CeqlOutcome> kept = talk.Lock()->outcome;
    if (!kept) return false;
    if (kept->type != payment.type || kept->asked != payment.amount) {
        // Another payment: the outcome kept answers no request of the register's any more.
        DropOutcome(talk);
        return false;
    }
    payment.amount = kept->amount;
    AnswerPayment(talk, payment, kept->ok, kept->text, kept->print);
    return true;
}

void CSVM8014::DropOutcome(CCeqlTalk& talk) {
    const std::optional<CeqlOutcome> dropped = std::exchange(talk.Lock()->outcome, std::nullopt);
    // A card charged that the register was never told of.
    if (dropped && dropped->ok) LogApprovalDropped(dropped->eqId, dropped->charged);
}

bool CSVM8014::PayByCard(CCeqlTalk& talk, CeqlPayment& payment, std::string& text, bool& print) {
    const int64_t asked = payment.amount;
    if (m_model.discountTotal && talk.Lock()->discountTotalPending) PrintDiscountTotal();
    double total = 0, paid = 0;
    if (!sql || !sql->GetTicketTotal(eqId, &total, 0, Own()) || !sql->GetTicketPaymentTotal(eqId, &paid, Own())) {
        // Without the receipt's sums nothing can be settled.
        text = Cut(ICashReg::BaseErrorText(kErrSql), widths.display);
        return false;
    }
    const bool refund = total < 0;
    total = std::fabs(total);
    paid = std::fabs(paid);
    double amount = Money(payment.amount);
    const double rest = total - paid;
    if (amount == 0) amount = rest;
    if (devkit::RoundToHundredths(paid + amount - total) >= 0) print = true;
    if (payment.type != kPayCard) return true;
    if (amount > rest) {
        amount = rest;
        payment.amount = Units(amount);
    }
    if (paymTermId == 0) return true;
    ShowOnDisplay("ВНИМАНИЕ", "ВСТАВЬТЕ КАРТУ");
    const devkit::CardPayment result =
        devkit::AskLinkedTerminal(*this, refund ? devkit::kPayRefund : devkit::kPaySale, amount);
    if (!result.found) {
        text = Cut("ПТ ОТСУТСТВУЕТ", widths.display);
        return false;
    }
    const bool ok = result.ok && result.resultCode == 0;
    if (!result.ok)
        text = Cut(result.error, widths.display);
    else if (result.resultCode != 0)
        text = Cut(Format("КОД ОТКАЗА %d", result.resultCode), widths.display);
    else
        text = Cut("ОПЛАЧЕНО", widths.display);
    auto state = talk.Lock();
    for (int i = 0; i < result.copies && !result.slip.empty(); ++i) {
        if (state->hasCheque) state->chequeText.push_back('\f');
        state->chequeText += result.slip;
        state->hasCheque = true;
    }
    // Kept until the register has it whole (a device that ends past its bound cannot tell it).
    state->outcome = CeqlOutcome{payment.type, asked, payment.amount, amount, ok, text, print, eqId};
    return ok;
}

void CSVM8014::PrintSlip() {
    std::string cheques;
    {
        auto talk = Talk().Lock();
        talk->receiptClosed = true;
        talk->client = ClientRecord{};
        if (m_model.discountTotal) talk->discountTotalPending = true;
        if (!talk->hasCheque) return;
        cheques.swap(talk->chequeText);
        talk->hasCheque = false;
    }
    StartSlip();
    size_t at = 0;
    for (;;) {
        const size_t end = cheques.find('\f', at);
        PrintText(std::string_view(cheques).substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
}

void CSVM8014::OnTerminalCommand(std::string& text) {
    text.clear();
    if (paymTermId == 0) {
        ShowOnDisplay("ОШИБКА", "ПТ ОТСУТСТВУЕТ");
        return;
    }
    if (!Talk().Lock()->receiptClosed) {
        ShowOnDisplay("ОШИБКА", "ОТКРЫТ ЧЕК");
        return;
    }
    ShowOnDisplay("ЖДИТЕ", "ЗАКРЫТИЕ ПТ");
    StartSlip();
    const devkit::CardPayment result = devkit::AskLinkedTerminal(*this, devkit::kPayCloseDay, 0);
    if (!result.found) {
        text = Cut("ПТ ОТСУТСТВУЕТ", widths.display);
        return;
    }
    for (int i = 0; i < result.copies && !result.slip.empty(); ++i) PrintText(result.slip);
    if (!result.ok)
        text = result.error;
    else if (result.resultCode != 0)
        text = Format("КОД ОТКАЗА %d", result.resultCode);
    else
        text = "  ПТ ЗАКРЫТ  ";
    text = Cut(text, widths.display);
}

// ---- the control tape (tape thread) -------------------------------------------------------------

bool CSVM8014::WriteRow(HistoryRecord& row, int notice) {
    if (!sql) return false;
    m_settle.BeforeRows();
    bool opens = false;
    uint64_t card = 0;
    {
        auto talk = Talk().Lock();
        opens = !std::exchange(talk->receiptOpenNotified, true);
        card = talk->clientCard;
    }
    if (opens) NotifyLinked(devkit::kNoticeReceiptOpen, nullptr);
    row.factoryNumber = Own();
    if (!sql->CloseTicketRows(eqId, 0, row.factoryNumber)) return false;
    row.hDate = LocalNow();
    if (card != 0) row.clientCode = Cut(Decimal(card), kClientCodeWidth);
    row.sFlag = "+";
    return sql->InsertHistory(this, notice, &row);
}

bool CSVM8014::OnSaleLine(uint64_t code, int32_t quantity, int32_t price, int64_t amount, uint8_t department) {
    if (!sql) return false;
    HistoryRecord row;
    row.operationType = devkit::kOperationSale;
    if (code != 0) row.plu = Decimal(code);
    row.price = Money(price);
    row.q = quantity / 1000.0;
    row.summa = Money(amount);
    row.department = department;
    if (code != 0 && !sql->DecreasePluStock(row.q, row.plu.c_str(), sectionId.c_str())) return false;
    const std::string plu = row.plu;
    const double q = row.q;
    if (!WriteRow(row, devkit::kNoticeSale)) {
        if (code != 0) sql->DecreasePluStock(-q, plu.c_str(), sectionId.c_str());
        return false;
    }
    return true;
}

bool CSVM8014::OnDiscountLine(uint64_t code, int32_t price, int64_t amount, uint8_t department, bool item) {
    HistoryRecord row;
    row.operationType = devkit::kOperationDiscount;
    if (item && code != 0) row.plu = Decimal(code);
    row.price = Money(price);
    row.summa = Money(amount);
    row.department = department;
    return WriteRow(row, item ? int(kNoticeItemDiscount) : int(devkit::kNoticeDiscount));
}

bool CSVM8014::OnPayment(uint8_t type, int64_t amount, bool) {
    HistoryRecord row;
    row.operationType = devkit::kOperationPayment;
    row.summa = Money(amount);
    // The register counts card as 2 and credit as 3; the history the other way round.
    row.paymentType = type == 2 ? 3 : type == 3 ? 2 : type;
    return WriteRow(row, devkit::kNoticePayment);
}

bool CSVM8014::OnCashInOut(int64_t amount) {
    Talk().Lock()->clientCard = 0;
    HistoryRecord row;
    row.operationType = 5;
    row.summa = Money(amount);
    row.documentType = 2;
    return WriteRow(row, kNoticeCash);
}

bool CSVM8014::OnSubtotal(int64_t amount) {
    HistoryRecord row;
    row.summa = Money(amount);
    NotifyLinked(kNoticeSubtotal, &row);
    return true;
}

bool CSVM8014::OnReceiptClose(int operatorNo, uint32_t number, int year, int month, int day, int hour, int minute,
                              int second) {
    // The receipt has ended: a payment of it that its register was not told answers nothing now.
    DropOutcome(*Talk());
    if (!sql) return false;
    const uint64_t clientCard = Talk().Lock()->clientCard;
    const std::string own = Own();
    double total = 0;
    const bool haveTotal = sql->GetTicketTotal(eqId, &total, 0, own);
    if (haveTotal && clientCard != 0) {
        const std::string card = Cut(Decimal(clientCard), kClientCodeWidth);
        sql->DecreaseClientCredit(total, card.c_str());
        sql->AddClientAccumSumma(total, card.c_str());
    }
    {
        auto talk = Talk().Lock();
        talk->clientCard = 0;
        talk->receiptOpenNotified = false;
    }
    HistoryRecord row;
    row.hDate.year = uint16_t(year);
    row.hDate.month = uint16_t(month);
    row.hDate.day = uint16_t(day);
    row.hDate.hour = uint16_t(hour);
    row.hDate.minute = uint16_t(minute);
    row.hDate.second = uint16_t(second);
    row.operatorId = uint8_t(operatorNo);
    row.ticketNumber = Format("%u", number);
    if (total < 0) row.documentType = 1;
    return sql->UpdateHistory(this, devkit::kNoticeReceiptClosed, &row, true, false, 0, own);
}

bool CSVM8014::OnLineVoid(int) {
    WriteEvent(kEventStorno, Number(), nullptr, nullptr);
    return true;
}

bool CSVM8014::OnReceiptCancel(int) {
    DropOutcome(*Talk());
    WriteEvent(kEventVoid, Number(), nullptr, nullptr);
    return true;
}

bool CSVM8014::OnReturnReceipt(int) {
    Talk().Lock()->receiptOpenNotified = true;
    NotifyLinked(kNoticeReturn, nullptr);
    return true;
}

bool CSVM8014::OnZReport() {
    Talk().Lock()->receiptOpenNotified = false;
    NotifyLinked(kNoticeZReport, nullptr);
    return true;
}

bool CSVM8014::OnClientCard(uint64_t card, uint8_t) {
    Talk().Lock()->clientCard = card;
    return true;
}

// ---- who the register is ------------------------------------------------------------------------

// A register's bookmarks tell how far its tape is stored, under its number. Two registers giving one
// number (on two lines at once, each served on its own) have two tapes: the device that read by the
// number's bookmarks first goes on with them while its register is heard there; the other reads by
// its row's own. A register moved to another row goes on with the number's (its old device no longer
// hears it).
std::string CSVM8014::BookmarkScope(int number) {
    std::lock_guard lock(g_tapeReaderLock);
    const CSVM8014*& reader = g_tapeReaders[number];
    if (reader && reader != this && reader->RegisterNumber() == number && reader->m_talk.Heard())
        return Format("\\%d", eqId);
    reader = this;
    return {};
}

void CSVM8014::Identified(int number) {
    // The rows carry the number in this same form.
    const std::string who = number != 0 ? Format("%d", number) : std::string();
    m_talk.Answered(who);
    m_settle.Heard(who);
}

void CSVM8014::LineChanged(const LineSeat& seat) {
    m_talk.Reseat(seat);
    // The register there identifies itself before the link comes up again.
    ForgetRegister();
}
