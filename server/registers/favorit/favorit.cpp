#include "server/registers/favorit/favorit.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"

using namespace std::chrono_literals;
using devkit::Byte;

namespace {

std::chrono::milliseconds EventTimeout() { return Timeout("favorit.event", 1000ms); }
// One fiscal command at a time: the next waits this long for the one before.
std::chrono::milliseconds IdleLimit() { return Timeout("favorit.idle", 10000ms); }
// A command normally ends within a few event time-outs (the link fails it); this bounds it
// whatever the register does.
std::chrono::milliseconds CommandLimit() { return Timeout("favorit.command", 30000ms); }
// A long Z report keeps the register printing (and answering polls) for a good while.
std::chrono::milliseconds ReportLimit() { return Timeout("favorit.report", 180000ms); }
// What the register reports before it has said who it is waits this long for its identity.
std::chrono::milliseconds IdentityWait() { return Timeout("favorit.identity", 3000ms); }

// The register's own identity record and the errors it answers with need nothing of its
// conversation; everything else it sends does.
bool NeedsConversation(uint8_t letter) {
    switch (letter & 0x7F) {
    case kFavIdentity:
    case kFavErrorC:
    case kFavErrorO:
    case kFavErrorPay: return false;
    default: return true;
    }
}

std::string Zeros(size_t n) { return std::string(n, '\0'); }

// A record of `size` bytes: first byte, command code, then `data`, padded with zeros.
std::string Record(size_t size, uint8_t code, std::string_view data = {}) {
    std::string r;
    r.push_back(char((size - 3) / 2));
    r.push_back(char(code));
    r.append(data.substr(0, size - 2));
    r.resize(size, '\0');
    return r;
}

std::string Le(uint64_t value, size_t width) {
    std::string s;
    devkit::PutLittleEndian(s, value, width);
    return s;
}

}  // namespace

// ---- pieces ------------------------------------------------------------------------------------

size_t FavoritRecordLength(uint8_t first) {
    return first == 3 || first == 7 || first == 15 ? size_t(first) * 2 + 3 : 0;
}

std::string FavoritFrame(std::string_view records) {
    std::string f{char(kFavDle), char(kFavStx)};
    for (char c : records) {
        f.push_back(c);
        if (uint8_t(c) == kFavDle) f.push_back(c);
    }
    f.push_back(char(kFavDle));
    f.push_back(char(kFavEtx));
    f.push_back(char(devkit::Xor8(records)));
    return f;
}

std::string FavoritText(std::string_view text) {
    std::string up(text);
    for (char& c : up) {
        const uint8_t b = uint8_t(c);
        if (b >= 'a' && b <= 'z') c = char(b - 0x20);
        else if (b >= 0xE0) c = char(b - 0x20);       // а-я
        else if (b == 0xB8) c = char(0xA8);           // ё
    }
    std::string out = devkit::ToOem(up);
    for (char& c : out)
        if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) c = ' ';
    return out;
}

std::string FavoritBcdText(std::string_view bytes) {
    std::string reversed(bytes.rbegin(), bytes.rend());
    std::string digits = devkit::BcdDigits(reversed);
    const size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

// ---- dispatchers -------------------------------------------------------------------------------

bool CFavoritInfoDispatcher::Dispatch(std::string_view r) {
    m_unnamed = false;
    if (r.size() < kFavLead + kFavMiddle) {
        // An identity record cut short names no register (and unnames none already named).
        m_unnamed = true;
        if (owner->FactoryText().empty()) owner->Identified("");
        return false;
    }
    const std::string text = devkit::FieldText(r.substr(4, 14));
    if (Byte(r, 18) != 0) {
        owner->SetIdentity2("20" + text.substr(0, 6));
        return true;
    }
    // Who the register is decides the conversation the number goes into; padding is no part of
    // it, blanks or zeros name none.
    const std::string number = NormalIdentity(text);
    m_unnamed = number.empty();
    if (m_unnamed && !owner->FactoryText().empty() && owner->Heard()) return true;
    owner->Identified(number);
    owner->SetFactory(number);
    return true;
}

void CFavoritInfoDispatcher::GetReply() {
    std::string data = Zeros(7);
    // A device whose register was heard on another line since asks again, though it goes on with
    // what it held meanwhile, the number included.
    if (owner->FactoryText().empty() || !owner->Heard()) {
        // One that has just answered without a number is asked again at a silence, not at once.
        if (std::exchange(m_unnamed, false)) return;
        data[6] = 0;
    } else if (owner->Identity2().empty())
        data[6] = 1;
    else
        return;
    owner->AddOut(Record(kFavShort, owner->Code(kFavCmdIdentity), data));
}

bool CFavoritHistoryDispatcher::Dispatch(std::string_view r) {
    owner->currentCommand = false;
    owner->Changed();
    if (r.size() < kFavLead + kFavMiddle) return false;
    // A card payment asks the server to reach the payment terminal.
    if (Byte(r, 6) == 12 && Byte(r, 7) == 3) owner->paymentDispatcher->Dispatch(r);
    return true;
}

bool CFavoritReportDispatcher::Dispatch(std::string_view r) {
    owner->currentCommand = false;
    owner->Changed();
    return r.size() >= kFavLead + kFavMiddle;
}

bool CFavoritCommentDispatcher::Dispatch(std::string_view r) {
    if (r.size() < kFavLead + kFavShort) return false;
    number = devkit::ReadLittleEndian(r, 5, 4) | (devkit::ReadLittleEndian(r, 9, 2) << 32);
    return true;
}

const char* CFavoritErrorDispatcher::ErrorText(uint8_t letter, uint8_t code) {
    switch (letter) {
    case kFavErrorC:
        switch (code) {
        case 4: return "Tип цены не соответствует текущему формату";
        case 8: return "Вместо атрибутов запрошенного товара из ЭВМ получен другой запрос, который игнорируется";
        case 32: return "Значение кода группы НДС недопустимо";
        default: return nullptr;
        }
    case kFavErrorO:
        switch (code) {
        case 254: return "Использование команд фискального регистратора в режиме оплаты с контролем";
        case 255: return "Использование команд фискального регистратора в режиме кассового аппарата";
        default: return nullptr;
        }
    case kFavErrorPay:
        switch (code) {
        case 253: return "Запрошенная сумма оплаты меньше подтвержденной";
        case 254: return "Использование команд оплаты с контролем в режиме фискального регистратора";
        case 255: return "Использование команд оплаты с контролем в режиме кассового аппарата";
        default: return nullptr;
        }
    default: return nullptr;
    }
}

bool CFavoritErrorDispatcher::Dispatch(std::string_view r) {
    if (r.size() < kFavLead + kFavShort) return false;
    const uint8_t letter = Byte(r, 3) & 0x7F;
    const uint8_t code = Byte(r, 6);
    owner->SetFailed();
    if (letter == kFavErrorO && code == 255) {
        owner->currentCommand = false;
        owner->ClearFiscal();
    }
    if (letter == kFavErrorPay && code == 255) owner->SetPaymentBusy(false);
    if (const char* text = ErrorText(letter, code)) owner->Note(text);
    owner->Changed();
    return true;
}

bool CFavoritPaymentDispatcher::Dispatch(std::string_view r) {
    if (r.size() < kFavLead + kFavMiddle) return false;
    amount = uint32_t(devkit::ReadLittleEndian(r, 13, 4));
    value = uint16_t(devkit::ReadLittleEndian(r, 17, 2));
    owner->SetPaymentBusy(true);
    Asked(amount, value);
    return true;
}

void CFavoritPaymentDispatcher::GetReply() {
    const FavoritPayReply r = Reply();
    if (r.result == kFavPayRunning) {
        owner->AddOut(Record(kFavShort, kFavCmdPaymentBusy));
        return;
    }
    if (r.result == kFavPayConfirmed || r.result == kFavPayRefused) {
        std::string data(1, char(r.result == kFavPayConfirmed ? 1 : 0));
        data += Le(r.amount, 4) + Le(r.value, 2);
        owner->AddOut(Record(kFavShort, kFavCmdPaymentDone, data));
    } else {
        owner->AddOut(std::string(1, char(3)) + Zeros(8));
    }
    owner->AnswerOut();
}

void CFavoritPluDispatcher::KeepStep() {
    owner->Talk().Lock()->goodsStep = FavoritGoodsStep{code, quantity, quantityFormat, price, discount, m_result, m_record};
}

bool CFavoritPluDispatcher::Dispatch(std::string_view r) {
    // The register's request for the second step: the goods of the first are answered.
    m_step = false;
    if (std::optional<FavoritGoodsStep> held = owner->Talk().Lock()->goodsStep) {
        code = held->code;
        quantity = held->quantity;
        quantityFormat = held->quantityFormat;
        price = held->price;
        discount = held->discount;
        m_result = held->result;
        m_record = held->record;
        m_step = true;
        return true;
    }
    if (r.size() <= kFavLead + 8) return false;
    code.clear();
    quantity = 1;
    quantityFormat = 0;
    price = discount = 0;
    if (owner->FiscalActive()) {
        code = owner->fregDispatcher->lineCode;
        quantity = owner->fregDispatcher->lineQuantity;
    } else {
        bool bcd = false;
        for (size_t i = 6; i <= 10; ++i) bcd = bcd || Byte(r, i) != 0;
        code = bcd ? FavoritBcdText(r.substr(4, 7)) : Format("%u", unsigned(devkit::ReadLittleEndian(r, 4, 4)));
        if (r.size() >= 20) {
            quantityFormat = Byte(r, 19);
            quantity = double(devkit::ReadLittleEndian(r, 15, 4));
            if (quantityFormat & 0x80) quantity /= 1000;
            if (Byte(r, 14) == 0x0A) quantity = -quantity;
        }
    }
    if (quantity == 0) quantity = 1;
    return true;
}

void CFavoritPluDispatcher::GetReply() {
    const bool second = m_step;
    m_step = false;
    owner->Talk().Lock()->goodsStep.reset();
    if (!second) {
        m_record.assign(kFavLong, '\0');
        m_record[0] = char(0x0F);
        m_record[1] = char(owner->Code(kFavCmdGoods));
        m_record[32] = char(0x11);
        m_result = FindPlu(m_record);
        m_record.resize(kFavLong, '\0');
        m_record[0] = char(0x0F);
        m_record[1] = char(owner->Code(kFavCmdGoods));
        m_record[27] = 0;
        m_record.replace(28, 4, Le(uint64_t(price), 4));
        m_record[32] = char(m_result == kFavFoundNoSale ? 0 : 0x11);
    }
    const auto shortRec = [&](uint8_t cmd, std::string_view data = {}) {
        owner->AddOut(Record(kFavShort, owner->Code(cmd), data));
    };
    switch (m_result) {
    case kFavNameOnly:
        shortRec(kFavCmdNoGoods);
        shortRec(kFavCmdStart, "\x01");
        owner->AddOut(Record(kFavLong, owner->Code(kFavCmdText), devkit::FitText(m_record.substr(2, kFavTextLine),
                                                                                   kFavTextLine)));
        shortRec(kFavCmdFinish, "\x01");
        return;
    case kFavFound:
        // With a discount of its own the server enters the sale itself: quantity first, then the
        // goods with their discount on the register's next request.
        if (quantity > 0 && discount != 0 && !owner->FiscalActive()) {
            if (!second) {
                shortRec(kFavCmdNoGoods);
                shortRec(kFavCmdStart, "\x01");
                std::string q{char(0xFF), char(0xFF), 0, char(quantityFormat), 0x08};
                q += std::fabs(quantity) != 1
                         ? Le(uint64_t(int64_t(quantityFormat & 0x80 ? quantity * 1000 : quantity)), 4)
                         : Zeros(4);
                owner->AddOut(Record(kFavMiddle, owner->Code(kFavCmdLine), q));
                KeepStep();
                return;
            }
            owner->AddOut(m_record);
            std::string d = Zeros(7);
            d[0] = char(discount > 0 ? 0x10 : 0x14);
            d.replace(3, 4, Le(uint64_t(std::llabs(discount)), 4));
            shortRec(kFavCmdDiscount, d);
            shortRec(kFavCmdFinish, "\x01");
            return;
        }
        owner->AddOut(m_record);
        return;
    case kFavFoundNoSale:
        // The goods the server may not sell as asked go alone, marked not for sale.
        owner->AddOut(m_record);
        return;
    default:
        shortRec(kFavCmdNoGoods);
        return;
    }
}

void CFavoritFRegDispatcher::GetReply() {
    const uint8_t code = owner->Code(command);
    switch (command) {
    case kFavCmdStart:
    case kFavCmdFinish:
        owner->AddOut(Record(kFavShort, code, "\x01"));
        break;
    case kFavCmdReport:
        owner->AddOut(Record(kFavShort, code, std::string{char(value1), char(value2)}));
        break;
    case kFavCmdText: {
        const size_t lines = std::max<size_t>(1, std::min(kFavTextLines, (text.size() + kFavTextLine - 1) / kFavTextLine));
        for (size_t i = 0; i < lines; ++i) {
            std::string rec = Record(kFavLong, code, devkit::FitText(text.substr(std::min(text.size(), i * kFavTextLine), kFavTextLine), kFavTextLine));
            if (i + 1 == lines && cut) rec[kFavLong - 1] = 1;
            owner->AddOut(rec);
        }
        break;
    }
    case kFavCmdLine: {
        std::string d{char(0xFF), char(0xFF), 0, char(0x80), char(value1)};
        d += Le(uint64_t(int64_t(std::llround(lineQuantity * 1000))), 4);
        owner->AddOut(Record(kFavMiddle, code, d));
        break;
    }
    case kFavCmdDiscount: {
        std::string d{char(value1), 0, 0};
        d += Le(uint64_t(amount), 4);
        owner->AddOut(Record(kFavShort, code, d));
        break;
    }
    case kFavCmdPayment:
    case kFavCmdCash:
        owner->AddOut(Record(kFavShort, code, std::string(1, char(value1)) + Le(uint64_t(amount), 6)));
        break;
    default:
        break;
    }
}

// ---- the conversation ----------------------------------------------------------------------------

bool FavoritState::InTheMiddle() const {
    // The goods of the last request only serve the receipt's sale lines by code.
    return goodsStep || receipt.open || receipt.clientAttached || asked || outcome || chequeReportDue || cancelDue;
}

std::optional<OwedApproval> FavoritState::Owed() const {
    if (!outcome || outcome->told || outcome->result != kFavPayConfirmed) return std::nullopt;
    return OwedApproval{outcome->money, outcome->eqId};
}

void FavoritState::PartPayment() {
    asked.reset();
    outcome.reset();
    paying = false;
}

// ---- link --------------------------------------------------------------------------------------

CFavorit::CFavorit(CSerial& port, CWorkGate& requests, bool extended)
    : extended(extended), port(port), requests(requests), infoDispatcher(std::make_unique<CFavoritInfoDispatcher>(this)),
      pluDispatcher(std::make_unique<CFavoritPluDispatcher>(this)),
      historyDispatcher(std::make_unique<CFavoritHistoryDispatcher>(this)),
      reportDispatcher(std::make_unique<CFavoritReportDispatcher>(this)),
      paymentDispatcher(std::make_unique<CFavoritPaymentDispatcher>(this)),
      commentDispatcher(std::make_unique<CFavoritCommentDispatcher>(this)),
      errorDispatcher(std::make_unique<CFavoritErrorDispatcher>(this)),
      fregDispatcher(std::make_unique<CFavoritFRegDispatcher>(this)) {}

CFavorit::~CFavorit() { Stopping(); }

uint32_t CFavorit::EventTimeoutMs() { return uint32_t(EventTimeout().count()); }

std::string CFavorit::FactoryText() const { return Talk().Lock()->factoryNumber; }

std::string CFavorit::Identity2() const { return Talk().Lock()->identity2; }

void CFavorit::SetFactory(const std::string& text) { Talk().Lock()->factoryNumber = text.substr(0, 14); }

void CFavorit::SetIdentity2(const std::string& text) { Talk().Lock()->identity2 = text; }

void CFavorit::Stopping() {
    {
        // Under the lock: a dispatcher running now has finished, and no later one starts a thread.
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_idle.Set();
}

void CFavorit::SetFailed() {
    failed = true;
    m_commandError = true;
}

void CFavorit::AddOut(std::string_view records) { m_out.append(records); }

bool CFavorit::LineFailed() const {
    std::lock_guard lock(m_lock);
    return m_stopped || m_portFailed;
}

void CFavorit::PortFailed() {
    m_portFailed = true;
    // The waits on the register look again (they wait in slices, so a wake-up missed here is not
    // lost for long).
    m_changed.notify_all();
}

bool CFavorit::OutPending() const {
    std::lock_guard lock(m_lock);
    return !m_out.empty();
}

void CFavorit::AnswerOut() { m_answerOut = true; }

void CFavorit::ClearOut() {
    m_answerOut = false;
    m_out.clear();
    m_fiscalOut = false;
    m_sent = false;
}

void CFavorit::Put(std::string_view bytes) { port.Write(bytes.data(), bytes.size()); }

void CFavorit::Control(uint8_t b) {
    const auto pair = [&](uint8_t c) { Put(std::string{char(kFavDle), char(c)}); };
    if (b == kFavEot || b == kFavEnq || b == kFavAck || b == kFavNak) Spoke();
    switch (b) {
    case kFavEot:
        if (!m_out.empty()) {
            pair(kFavEnq);
            m_asked = true;
            m_retries = kRetries;
            failed = false;
        }
        break;
    case kFavEnq:
        pair(kFavAck);
        break;
    case kFavAck:
        if (!m_out.empty() && m_sent) {
            // The register has the payment's answer only now; one dropped before goes again.
            if (m_answerOut) {
                m_paymentBusy = false;
                PaymentTold();
            }
            ClearOut();
            m_retries = 0;
            pair(kFavEot);
            m_changed.notify_all();
            TurnEnded();
        } else if (!m_out.empty()) {
            // Only a grant of our own request: one that comes after the exchange was given up
            // is not taken for the next frame.
            if (!m_asked) break;
            m_asked = false;
            Put(FavoritFrame(m_out));
            m_sent = true;
            m_retries = kRetries;
            failed = false;
        } else {
            m_retries = 0;
            m_sent = false;
            pair(kFavEot);
            TurnEnded();
        }
        break;
    case kFavNak:
        if (m_sent) {
            if (m_retries <= 0 && !m_out.empty()) {
                SetFailed();
                ClearOut();
                pair(kFavEot);
                m_changed.notify_all();
            } else if (!m_out.empty()) {
                // Each repetition counts: a register that rejects every copy ends the exchange.
                --m_retries;
                Put(FavoritFrame(m_out));
            }
        } else if (m_retries > 0 && !m_out.empty()) {
            pair(kFavEnq);
            m_asked = true;
            --m_retries;
        }
        break;
    default:
        break;
    }
}

void CFavorit::TurnEnded() {
    // Nothing of the server's is on the line until its next turn: a test puts another register
    // on the cable here, as a person would between two exchanges.
    FaultPoint("favorit.turn");
}

void CFavorit::OnReceive(const char* data, size_t length) {
    std::lock_guard lock(m_lock);
    m_stopped = false;
    m_portFailed = false;
    m_polls = 0;
    m_failures = 0;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = uint8_t(data[i]);
        if (m_inFrame) {
            if (m_etxSeen) {
                m_inFrame = m_etxSeen = false;
                if (devkit::Xor8(m_rx) == b) {
                    HandleFrame();
                } else {
                    Put(std::string{char(kFavDle), char(kFavNak)});
                }
                m_rx.clear();
            } else if (m_dleSeen) {
                m_dleSeen = false;
                if (b == kFavDle) {
                    m_rx.push_back(char(b));
                } else if (b == kFavEtx) {
                    m_etxSeen = true;
                } else {
                    // DLE and anything else inside a frame: the frame is broken, start over.
                    m_inFrame = false;
                    m_rx.clear();
                    if (b == kFavStx) m_inFrame = true;
                    else Control(b);
                }
            } else if (b == kFavDle) {
                m_dleSeen = true;
            } else {
                m_rx.push_back(char(b));
                if (m_rx.size() > kMaxRx) {
                    m_rx.clear();
                    m_inFrame = false;
                }
            }
        } else if (m_dleSeen) {
            m_dleSeen = false;
            if (b == kFavStx) {
                m_inFrame = true;
                m_rx.clear();
            } else {
                Control(b);
            }
        } else if (b == kFavDle) {
            m_dleSeen = true;
        }
    }
}

void CFavorit::HandleFrame() {
    Spoke();
    Put(std::string{char(kFavDle), char(kFavAck)});
    // The answers to this frame replace what waited, except a fiscal command not yet taken.
    if (!m_fiscalOut) ClearOut();
    ReadRecords(m_rx);
}

IFavoritDispatcher* CFavorit::DispatcherOf(uint8_t letter) const {
    switch (letter & 0x7F) {
    case kFavSales: return historyDispatcher.get();
    case kFavGoods: return pluDispatcher.get();
    case kFavErrorC:
    case kFavErrorO:
    case kFavErrorPay: return errorDispatcher.get();
    case kFavComment: return commentDispatcher.get();
    case kFavIdentity: return infoDispatcher.get();
    case 'P':
    case 'Q':
    case 'S':
    case 'T':
    case 'U':
    case ']': return reportDispatcher.get();
    default: return nullptr;
    }
}

void CFavorit::ReadRecords(std::string_view data) {
    ServeIfIdentityLate();
    size_t pos = 0;
    while (pos < data.size()) {
        const size_t len = FavoritRecordLength(Byte(data, pos));
        if (len == 0 || pos + len > data.size()) break;
        const uint8_t letter = Byte(data, pos + 1);
        size_t unit = len;
        // A goods request with its quantity record goes as one.
        if ((letter & 0x7F) == kFavGoods && len == kFavShort && pos + 2 * kFavShort <= data.size() &&
            Byte(data, pos + kFavShort) == 3 && (Byte(data, pos + kFavShort + 1) & 0x7F) == kFavQuantity)
            unit = 2 * kFavShort;
        std::string record(kFavLead, '\0');
        record.append(data.substr(pos, unit));
        pos += unit;
        if (!DispatcherOf(letter) || Hold(letter, record)) continue;
        Serve(record);
        // The register has just said who it is: what it reported before goes on its conversation.
        if (!m_held.empty() && Heard()) ServeHeld();
    }
    // The register is asked who it is at once, in the answer to what it has to wait.
    if (!m_held.empty() && !m_fiscalOut && m_out.empty()) infoDispatcher->GetReply();
}

void CFavorit::Serve(const std::string& record) {
    IFavoritDispatcher* d = DispatcherOf(Byte(record, kFavLead + 1));
    d->Dispatch(record);
    if (m_out.size() < kOutLimit) d->GetReply();
}

bool CFavorit::Hold(uint8_t letter, const std::string& record) {
    if (!NeedsConversation(letter) || Heard()) return false;
    if (m_held.empty()) {
        // A device that is ending serves what comes as it is rather than lose it.
        m_heldPass = requests.TryEnter();
        if (!m_heldPass) return false;
        m_heldSince = std::chrono::steady_clock::now();
    }
    m_held.push_back(record);
    return true;
}

void CFavorit::ServeHeld() {
    const std::vector<std::string> held = std::exchange(m_held, {});
    for (const std::string& record : held) Serve(record);
    m_heldPass.Leave();
}

void CFavorit::ServeIfIdentityLate() {
    if (m_held.empty() || std::chrono::steady_clock::now() - m_heldSince < IdentityWait()) return;
    // Silent to the question, or never heard: served as a register without a past.
    Identified("");
    ServeHeld();
}

void CFavorit::Fail() {
    SetFailed();
    currentCommand = false;
    ClearOut();
    m_fiscalActive = false;
    m_polls = 0;
    m_stopped = true;
    m_asked = false;
    ++m_failures;
    Put(std::string{char(kFavDle), char(kFavEot)});
    if (m_failures >= kFailuresToForget) {
        // A register that stays away may come back as another one: ask who it is.
        ForgetRegister();
        m_failures = 0;
    }
    m_changed.notify_all();
}

void CFavorit::ForgetRegister() {
    SetFactory("");
    SetIdentity2("");
}

void CFavorit::OnTimeout() {
    std::lock_guard lock(m_lock);
    ServeIfIdentityLate();
    const bool heard = Heard();
    OnQuiet(!m_stopped && !m_portFailed && heard);
    if (!m_fiscalOut) {
        if (!heard) {
            ClearOut();
            infoDispatcher->GetReply();
        } else if (m_paymentBusy && !m_answerOut) {
            ClearOut();
            paymentDispatcher->GetReply();
        } else if (FactoryText().empty() && m_out.empty()) {
            // Served without its number, the register is asked for it again at every silence.
            infoDispatcher->GetReply();
        }
    }
    const bool waiting = !m_out.empty();
    if (!m_sent && m_retries > 0 && waiting) {
        Put(std::string{char(kFavDle), char(kFavEnq)});
        m_asked = true;
        --m_retries;
    } else if ((m_sent && m_retries <= 0 && waiting) || m_polls >= kPollsToFail) {
        Fail();
    } else if (m_sent && m_retries > 0) {
        --m_retries;
        Put(FavoritFrame(m_out));
    } else {
        Put(std::string{char(kFavDle), char(kFavEnq)});
        m_asked = true;
        ++m_polls;
    }
}

bool CFavorit::WaitWhileLinkWorks(const std::function<bool()>& told) {
    std::unique_lock lock(m_lock);
    // In slices: the register may keep its line busy a while before it takes the answer.
    while (!told()) {
        if (m_stopping || m_stopped || m_portFailed || requests.Closed()) return false;
        m_changed.wait_for(lock, EventTimeout());
    }
    return true;
}

// ---- fiscal commands ---------------------------------------------------------------------------

bool CFavorit::RunCommand(uint8_t command, bool needFiscal, bool waitRecord, const std::function<void()>& prepare) {
    if (!LinkUsable()) return false;
    if (!m_idle.Wait(IdleLimit())) return false;
    m_idle.Reset();
    bool ok = false;
    {
        std::unique_lock lock(m_lock);
        const auto deadline =
            std::chrono::steady_clock::now() + (command == kFavCmdReport ? ReportLimit() : CommandLimit());
        const bool allowed = command == kFavCmdStart ? !FactoryText().empty() : (!needFiscal || m_fiscalActive);
        // Answers to the register's own records go first: a command never mixes with them.
        if (allowed && m_changed.wait_until(lock, deadline, [&] { return m_stopping || m_out.empty(); }) &&
            !m_stopping) {
            if (prepare) prepare();
            fregDispatcher->command = command;
            failed = m_commandError = false;
            fregDispatcher->GetReply();
            m_fiscalOut = true;
            m_sent = false;
            currentCommand = waitRecord;
            const bool ended = m_changed.wait_until(lock, deadline, [&] {
                return m_stopping || m_commandError || (m_out.empty() && !currentCommand);
            });
            if (!ended || m_stopping) {
                // Never taken late as part of another command.
                if (m_fiscalOut) ClearOut();
                currentCommand = false;
                m_commandError = true;
            }
            ok = !m_commandError;
            if (ok && command == kFavCmdStart) m_fiscalActive = true;
            if (ok && command == kFavCmdFinish) m_fiscalActive = false;
        }
    }
    m_idle.Set();
    return ok;
}

bool CFavorit::StartDocument() { return RunCommand(kFavCmdStart, false, false, {}); }

bool CFavorit::FinishDocument() {
    {
        std::lock_guard lock(m_lock);
        if (!m_fiscalActive) return true;
    }
    return RunCommand(kFavCmdFinish, true, false, {});
}

bool CFavorit::SendAmount(uint8_t kind, double amount, uint8_t command) {
    return RunCommand(command, true, true, [&] {
        fregDispatcher->value1 = kind;
        fregDispatcher->amount = int64_t(std::llround(amount));
    });
}

bool CFavorit::SendText(const std::string& text, bool cut) {
    return RunCommand(kFavCmdText, true, false, [&] {
        fregDispatcher->text = FavoritText(text.substr(0, kFavMaxText));
        fregDispatcher->cut = cut;
    });
}

bool CFavorit::SendReport(uint8_t kind, uint8_t variant) {
    // The register says when the report is printed (or that it refused it): until then it takes
    // no other command.
    return RunCommand(kFavCmdReport, true, true, [&] {
        fregDispatcher->value1 = kind;
        fregDispatcher->value2 = variant;
    });
}

bool CFavorit::SendLine(const std::string& code, double quantity, double sum, uint8_t kind) {
    return RunCommand(kFavCmdLine, true, true, [&] {
        fregDispatcher->value1 = kind;
        fregDispatcher->lineCode = code;
        fregDispatcher->lineQuantity = quantity;
        fregDispatcher->lineSum = sum;
    });
}

bool CFavorit::SendDiscount(uint8_t kind, double amount) {
    return RunCommand(kFavCmdDiscount, true, true, [&] {
        fregDispatcher->value1 = kind;
        fregDispatcher->amount = int64_t(std::llround(std::fabs(amount)));
    });
}
