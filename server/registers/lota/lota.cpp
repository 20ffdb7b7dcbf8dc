/*
 * Turns the bytes of a cash register's serial line into dispatcher calls, and blocking commands
 * into exchanges on that line. On the port side OnReceive separates tokens from framed bytes, and
 * HandleFrame gives a whole frame to the dispatcher of its code or to the one awaiting an answer.
 * On the command side Exchange sets m_current and m_request, then sleeps until m_request (frame
 * not yet accepted) and m_busy (answer awaited) are both clear. Dispatchers read fixed offsets in
 * a view running from the code byte through the check byte, so their length tests count that last
 * byte. m_identityLock nests inside m_lock.
 */
#include "server/registers/lota/lota.h"

#include <cmath>

#include "common/format.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"
#include "server/devkit/sum_frame.h"

using namespace std::chrono_literals;
using devkit::Byte;

namespace {

// A decimals byte follows the seven value bytes, so an amount fills eight; that is why the offsets
// of neighbouring amounts below step by 8 (2, 10, 18, 26, 34).
constexpr size_t kAmountWidth = 7;
constexpr size_t kCodeWidth = 6;
constexpr size_t kMinFrame = 5;   // length, two header bytes, code, check
// Counts time-outs in a row: received bytes set the count back to 0. At 1000 ms each, a silent
// register is given up after about 3 s, well inside the 10 s exchange limit.
constexpr int kTimeoutsToGiveUp = 3;

// Serves both as the port's time-out and as the age TakeToken demands before a repeated poll
// counts as no answer, so the two judge silence by the same measure.
std::chrono::milliseconds EventTimeout() { return Timeout("lota.event", 1000ms); }
// A request normally ends within three event time-outs; this bounds it whatever happens.
std::chrono::milliseconds ExchangeLimit() { return Timeout("lota.exchange", 10000ms); }

std::string One(uint8_t b) { return std::string(1, char(b)); }

// A goods or card code as the register carries it: the decimal text as a 48-bit number.
uint64_t CodeNumber(const std::string& code) {
    // Text that does not parse as digits becomes code 0. The mask keeps the six bytes the field
    // can hold; a 13-digit code fits easily, as the limit is 281474976710655.
    uint64_t v = 0;
    if (!devkit::ParseDigits(code, v)) return 0;
    return v & 0xFFFFFFFFFFFFull;
}

// Leading zeros do not survive the trip: "00123" is sent as the number 123 and comes back as
// "123". Six zero bytes give "0", not an empty text.
std::string CodeText(std::string_view data, size_t pos) {
    return Format("%llu", static_cast<unsigned long long>(devkit::ReadBigEndian(data, pos, kCodeWidth)));
}

// "20YYMMDD" of packed BCD day, month and year.
std::string BcdDate(std::string_view data, size_t pos) {
    // The bytes 31 12 07 (hex) give "20071231". Callers test the length first, because substr
    // throws when its start lies past the end of the data.
    return "20" + devkit::BcdDigits(data.substr(pos + 2, 1)) + devkit::BcdDigits(data.substr(pos + 1, 1)) +
           devkit::BcdDigits(data.substr(pos, 1));
}

// An amount with its decimals byte that holds at most 0 when the bytes are missing.
double Amount(std::string_view data, size_t pos) { return devkit::ScaledNumber(data, pos, kAmountWidth); }

// Money with the penny flag in hundredths and 2 decimals, else whole with 0 decimals.
void PutMoney(std::string& out, double value, bool penny) {
    // With the penny flag 12.50 travels as 1250 with decimals 2.
    devkit::PutScaled(out, value, penny ? 2 : 0, kAmountWidth);
}

}  // namespace

// ---- information --------------------------------------------------------------------------------

void CLadogaInfoDispatcher::Reset() {
    // The shift number drops to 0 but the date is kept. Callers hold m_lock, since the pending
    // flags belong to the exchange state.
    owner->statusPending = owner->numberPending = true;
    owner->SetShift(0, owner->ShiftDate());
}

void CLadogaInfoDispatcher::Send() {
    result = kLotaOk;
    // The state goes first and the number only once the state has been answered, so a full refresh
    // takes two exchanges. With neither pending the state is asked.
    owner->SendFrame(One(owner->statusPending || !owner->numberPending ? kLotaStatus : kLotaNumber));
}

bool CLadogaInfoDispatcher::Dispatch(std::string_view d) {
    // The answer's length tells its kind: 10 bytes or more is the state, 5 to 9 the number, and
    // anything shorter a result code. Shift bytes 01 02 give 1 * 256 + 2 = 258.
    if (d.size() >= 10) {
        owner->SetShift(uint16_t(Byte(d, 1) * 256 + Byte(d, 2)), BcdDate(d, 3));
        owner->statusPending = false;
    } else if (d.size() >= 5) {
        // A number that is not all decimal digits names no register: it is asked again.
        const std::string number = devkit::BcdDigitsReversed(d.substr(1, 4));
        const bool digits = number.find_first_not_of("0123456789") == std::string::npos;
        owner->numberPending = !digits;
        owner->SetFactoryNumber(digits ? number : std::string());
    } else {
        result = Byte(d, 0);
        // After an error code both parts are wanted again, so the next question starts over with
        // the state.
        Reset();
    }
    return true;
}

// ---- goods request ------------------------------------------------------------------------------

bool CLadogaPluDispatcher::Dispatch(std::string_view d) {
    // The answer is zeroed for each request, so fields that Lookup leaves alone cannot carry over
    // from the goods asked before.
    answer.assign(kAnswerSize, '\0');
    code.clear();
    quantity = 1;
    // Code at 2 to 7, quantity with its decimals at 9 to 16 and the check byte make 18.
    if (d.size() < 18) return true;  // holds no code: nothing can be found
    code = CodeText(d, 2);
    quantity = Amount(d, 9);
    // A quantity of zero means one piece; RegisterSale uses the same convention when it sends
    // zeros for a quantity of 1. The test comes before the refund sign, so such a refund gives -1.
    if (quantity == 0) quantity = 1;
    if (Byte(d, 0) == kLotaGoodsRefund || Byte(d, 0) == kLotaGoodsRefund2) quantity = -quantity;
    return true;
}

void CLadogaPluDispatcher::Send() {
    // Lookup runs here on the port thread with m_lock held, so an override must not call anything
    // that takes m_lock, such as LastItog or a command.
    switch (Lookup()) {
    case kLotaFound: owner->SendFrame(answer); break;
    case kLotaRefused: owner->SendFrame(One(0x04)); break;
    default: owner->SendFrame(One(0x03)); break;
    }
}

// ---- sale records -------------------------------------------------------------------------------

void CLadogaHistoryDispatcher::Acknowledge(std::string_view) { owner->SendFrame(One(0x00)); }

bool CLadogaHistoryDispatcher::Dispatch(std::string_view d) {
    code = Byte(d, 0);
    kind = d.size() > 1 ? Byte(d, 1) : 0;
    // Goods code (44-49), the line position and the check byte.
    complete = d.size() >= 52;
    // These fields are read even from a short record; complete tells whether the goods code and
    // position were there too.
    quantity = Amount(d, 2);
    if (quantity == 0) quantity = 1;
    price = Amount(d, 10);
    amount2 = Amount(d, 18);
    amount3 = Amount(d, 26);
    sum = Amount(d, 34);
    byte42 = d.size() > 42 ? Byte(d, 42) : 0;
    byte43 = d.size() > 43 ? Byte(d, 43) : 0;
    goodsCode = complete ? CodeText(d, 44) : std::string();
    // The position is counted from the end, just before the check byte. In a record of exactly 52
    // bytes that is offset 50, right after the goods code.
    position = complete ? Byte(d, d.size() - 2) : 0;
    // Codes 31 to 33 take goods back, so quantity and sum turn negative while the price keeps its
    // sign. Codes 34 to 36 stay as sent.
    if (code >= kLotaReturn && code <= kLotaCancel33) {
        quantity = -quantity;
        sum = -sum;
    }
    return true;
}

// ---- receipt total ------------------------------------------------------------------------------

void CLadogaItogDispatcher::Acknowledge(std::string_view) { owner->SendFrame(One(0x00)); }

bool CLadogaItogDispatcher::Dispatch(std::string_view d) {
    complete = d.size() >= 23;
    // A short total leaves the fields of the previous one standing, so complete has to be read
    // before them.
    if (!complete) return true;
    number = uint16_t(devkit::ReadBigEndian(d, 4, 2));
    date = BcdDate(d, 6);
    time = devkit::BcdDigits(d.substr(9, 2));
    operatorNo = Byte(d, 11);
    kind = Byte(d, 12);
    amount = Amount(d, 14);
    return true;
}

// ---- client request -----------------------------------------------------------------------------

bool CLadogaClientDispatcher::Dispatch(std::string_view d) {
    answer.assign(kAnswerSize, '\0');
    const uint8_t c = Byte(d, 0);
    credit = c == kLotaClientNumberCredit || c == kLotaClientTextCredit;
    numeric = c == kLotaClientNumberCredit || c == kLotaClientNumber;
    card.clear();
    amount = 0;
    // The two forms differ in layout: a numeric card is six bytes at 2 with the amount at 9, a
    // text card 39 characters at 1 with the amount at 40. A request too short for its form leaves
    // the card empty and the amount 0.
    if (numeric && d.size() >= 18) {
        card = CodeText(d, 2);
        amount = Amount(d, 9);
    } else if (!numeric && d.size() >= 49) {
        card = devkit::FieldText(d.substr(1, 39));
        amount = Amount(d, 40);
    }
    return true;
}

void CLadogaClientDispatcher::Send() {
    switch (Lookup()) {
    case kLotaFound: {
        // Byte 10 of the answer says how many 17-byte name lines follow the first 11 bytes. Capped
        // at 2, the frame carries 11, 28 or 45 bytes, however large the buffer is.
        const size_t blocks = std::min<size_t>(Byte(answer, 10), 2);
        owner->SendFrame(std::string_view(answer).substr(0, 11 + CLadoga::kNameLine * blocks));
        break;
    }
    case kLotaRefused: owner->SendFrame(One(0x04)); break;
    default: owner->SendFrame(One(0x03)); break;
    }
}

// ---- sale line and last receipt -----------------------------------------------------------------

void CLadogaCommandDispatcher::Send() {
    // Sending presets success, and Dispatch replaces it only when the answer brings a code or
    // lacks its fields. Until the line is granted, the kLotaNoAnswer set by Exchange stands.
    result = kLotaOk;
    owner->SendFrame(Byte(record, 0) == kLotaLastReceipt ? std::string_view(record).substr(0, kLastReceiptSize)
                                                          : std::string_view(record));
}

bool CLadogaCommandDispatcher::Dispatch(std::string_view d) {
    // Two bytes are a result code and the check byte, the shortest answer there is. A longer
    // answer to a sale line leaves the result at kLotaOk.
    if (d.size() <= 2) {
        result = Byte(d, 0);
    } else if (Byte(record, 0) == kLotaLastReceipt) {
        if (d.size() < 14) {
            result = kLotaNoAnswer;  // an answer without its fields tells nothing
            return true;
        }
        number = uint16_t(devkit::ReadBigEndian(d, 4, 2));
        date = BcdDate(d, 6);
        time = devkit::BcdDigits(d.substr(9, 2));
        byte11 = Byte(d, 11);
        byte12 = Byte(d, 12);
    }
    return true;
}

// ---- goods table rows ---------------------------------------------------------------------------

void CLadogaOfflineDispatcher::Send() {
    result = kLotaOk;
    // A read request is just the code and the two-byte row number; a write sends the whole 45-byte
    // row.
    owner->SendFrame(Byte(record, 0) == kLotaReadItem ? std::string_view(record).substr(0, 3)
                                                      : std::string_view(record));
}

bool CLadogaOfflineDispatcher::Dispatch(std::string_view d) {
    // Emptied first, so ReadItem can tell by the size that no row came with this answer.
    item.clear();
    if (d.size() <= 5) {
        result = Byte(d, 0);
    } else if (Byte(record, 0) == kLotaReadItem) {
        // A row needs its 42 bytes and the check byte.
        if (d.size() > kReadAnswerSize)
            item = std::string(d.substr(0, kReadAnswerSize));
        else
            result = kLotaNoAnswer;
    }
    return true;
}

// ---- the link -----------------------------------------------------------------------------------

uint32_t CLadoga::EventTimeoutMs() { return uint32_t(EventTimeout().count()); }

// The dispatchers receive this while the object is still being built, so their constructors may
// only store the pointer. The reader is given the header in the register's order, the reverse of
// the one SendFrame writes.
CLadoga::CLadoga(CSerial& link, bool isOnline, uint8_t addr)
    : online(isOnline), address(addr), port(link),
      infoDispatcher(std::make_unique<CLadogaInfoDispatcher>(this)),
      pluDispatcher(std::make_unique<CLadogaPluDispatcher>(this)),
      historyDispatcher(std::make_unique<CLadogaHistoryDispatcher>(this)),
      itogDispatcher(std::make_unique<CLadogaItogDispatcher>(this)),
      clientDispatcher(std::make_unique<CLadogaClientDispatcher>(this)),
      commandDispatcher(std::make_unique<CLadogaCommandDispatcher>(this)),
      offlineDispatcher(std::make_unique<CLadogaOfflineDispatcher>(this)),
      m_reader(kMaxFrame, kMinFrame, kFrameMark, uint8_t(addr | 0xF0)) {}

// kLotaOk has no text here and would give the default one, so ask only after a failure. Code 15 is
// set on this side, not by the register.
const char* CLadoga::GetResultText(int code) {
    switch (code) {
    case 1: return "Не хватает наличных при оплате чека.";
    case 2: return "Не хватает наличных в кассе при выполнении возврата и изъятия.";
    case 3: return "Есть продажи.";
    case 5: return "Переполнение буфера покупок.";
    case 6: return "Нет продаж.";
    case 7: return "Ошибка 24 часа.";
    case 8: return "Нет товара с таким кодом.";
    case 9: return "Код товара превысил максимально возможный.";
    case 10: return "Есть продажи по данному товару.";
    case 11: return "Связь с КСА не установлена.";
    case 15: return "Оборудование не отвечает.";
    default: return "Неизвестная ошибка";
    }
}

// Takes only m_identityLock, so it may be called from dispatcher code that already holds m_lock.
// The opposite order, m_lock after m_identityLock, could deadlock.
std::string CLadoga::FactoryNumber() const {
    std::lock_guard lock(m_identityLock);
    return m_factoryNumber;
}

std::string CLadoga::ShiftDate() const {
    std::lock_guard lock(m_identityLock);
    return m_shiftDate;
}

// Number and date fetched by separate calls may stem from different answers; AnsweredShift returns
// them as a pair.
uint16_t CLadoga::ShiftNumber() const {
    std::lock_guard lock(m_identityLock);
    return m_shiftNumber;
}

bool CLadoga::AnsweredShift(uint16_t& number, std::string& date) const {
    // The pending flag and the shift change together under the exchange lock.
    std::lock_guard lock(m_lock);
    if (statusPending) return false;
    number = ShiftNumber();
    date = ShiftDate();
    return true;
}

void CLadoga::SetFactoryNumber(const std::string& number) {
    std::lock_guard lock(m_identityLock);
    m_factoryNumber = number;
}

void CLadoga::SetShift(uint16_t number, const std::string& date) {
    std::lock_guard lock(m_identityLock);
    m_shiftNumber = number;
    m_shiftDate = date;
}

// Takes m_lock, which is not recursive, so it must not be called from dispatcher hooks. Before the
// first total it gives number 0 and empty texts.
LotaReceipt CLadoga::LastItog() const {
    std::lock_guard lock(m_lock);
    LotaReceipt r;
    r.number = itogDispatcher->number;
    r.date = itogDispatcher->date;
    r.time = itogDispatcher->time;
    r.operatorNo = itogDispatcher->operatorNo;
    return r;
}

bool CLadoga::SendFrame(std::string_view data) {
    // Nothing is written for empty or oversized data, and the caller learns of it only by the
    // return value.
    if (data.empty() || data.size() > kMaxFrame) return false;
    const char header[] = {char(address | 0xF0), char(kFrameMark)};
    const std::string frame = devkit::SumFrame(std::string_view(header, 2), data);
    return port.Write(frame.data(), frame.size());
}

void CLadoga::SendToken(uint8_t token) {
    const char b = char(token);
    port.Write(&b, 1);
}

// The ranges rely on the numeric order of LotaCode: 2 to 5, 30 to 36, and the characters '0' to
// '3', which are 48 to 51. A new code inside a range goes to that range's dispatcher.
ILadogaDispatcher* CLadoga::GetDispatcher(uint8_t code) {
    if (code == kLotaItog) return itogDispatcher.get();
    if (code >= kLotaClientNumberCredit && code <= kLotaClientText) return clientDispatcher.get();
    if (code >= kLotaSale && code <= kLotaDiscount) return historyDispatcher.get();
    if (code >= kLotaGoods && code <= kLotaGoodsRefund2) return pluDispatcher.get();
    return nullptr;
}

void CLadoga::EndExchange() {
    // A request placed while the register spoke of its own keeps its dispatcher.
    if (!m_request) m_current = nullptr;
    m_busy = false;
}

// A token byte at the start of a frame; true when it was one (answered). What follows it in the same
// read is the register's next word (its message after its poll, an answer it gave late), however the
// reads split the line, and is taken as such.
bool CLadoga::TakeToken(uint8_t b) {
    // For address 3 the poll is 0xF3 and the grant 0xE3. OnReceive calls this only between frames,
    // since inside a frame the same values are plain data.
    const uint8_t poll = address | 0xF0, grant = address | 0xE0;
    if (b == poll || b == grant) Spoke();
    // The age test keeps a poll that comes soon after the grant from ending a question still being
    // answered. Clearing m_busy lets the branch below ask again on this same poll if the number is
    // still pending.
    if (b == poll && m_busy && !m_request && m_current == infoDispatcher.get() &&
        std::chrono::steady_clock::now() - m_busySince >= EventTimeout()) {
        // The register polls again instead of answering the device's own question.
        m_busy = false;
        m_current = nullptr;
        Unanswered(true);
    }
    if (b == poll) {
        // A waiting command comes before the device's own question. Sending the grant byte only
        // asks for the line; the frame goes out when the register returns that byte.
        if (m_request && m_current) {
            SendToken(grant);
        } else if (numberPending && !m_busy) {
            // Testing numberPending is enough to fetch the state as well: Reset sets both flags,
            // and Send asks for the state first.
            m_current = infoDispatcher.get();
            SendToken(grant);
        } else {
            // With nothing to ask, the poll is echoed and the register keeps its turn.
            SendToken(poll);
        }
        return true;
    }
    if (b == grant && m_current) {
        m_busy = true;
        m_busySince = std::chrono::steady_clock::now();
        m_current->Send();
        return true;
    }
    return false;
}

void CLadoga::OnReceive(const char* bytes, size_t length) {
    std::unique_lock lock(m_lock);
    // Bytes of any kind prove the line alive, so the count towards giving up starts again.
    m_timeouts = 0;
    m_timedOut = false;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = uint8_t(bytes[i]);
        if (m_reader.Empty()) {
            if (b == kAck) {
                // The register has taken the frame, so it need not be offered again. m_busy stays
                // set until the answer comes, which keeps the waiting command asleep.
                if (m_busy)
                    m_request = false;
                else
                    SendToken(address | 0xF0);
                continue;
            }
            if (TakeToken(b)) continue;
        }
        const auto step = m_reader.Push(b);
        // A bad step drops the rest of this read as well, because the frame boundaries in it are
        // no longer known.
        if (step == devkit::CSumFrameReader::Step::Bad) break;
        if (step != devkit::CSumFrameReader::Step::Frame) continue;
        // The acknowledging byte goes out before the frame is handled, so it precedes any frame a
        // dispatcher sends in reply.
        SendToken(kAck);
        Spoke();
        HandleFrame();
        // HandleFrame works on a view into the reader's buffer, so clearing must wait until it has
        // returned.
        m_reader.Clear();
    }
    KeepPartial();
    // Unlocking before the notify lets a woken command take the lock at once.
    lock.unlock();
    m_changed.notify_all();
}

// Only the register on-line says anything on its own; off-line a frame cut is an answer its
// request has given up.
void CLadoga::KeepPartial() {
    // The call goes on once more after a frame is finished, with empty bytes, so that what was
    // kept earlier is dropped; after that m_kept stops further calls.
    if (!online || (m_reader.Empty() && !m_kept)) return;
    m_kept = !m_reader.Empty();
    KeepFrame(m_reader.Frame());
}

void CLadoga::ResumeFrame(const std::string& bytes) {
    std::lock_guard lock(m_lock);
    m_reader.Clear();
    for (char c : bytes)
        if (m_reader.Push(uint8_t(c)) != devkit::CSumFrameReader::Step::More) {
            // Not the start of a frame of this register (its address changed): nothing is kept.
            m_reader.Clear();
            break;
        }
    m_kept = !m_reader.Empty();
}

void CLadoga::RunOwnMessage(std::string_view data) {
    // A code without a dispatcher gets the same 0x00 frame that acknowledges a sale record.
    ILadogaDispatcher* d = GetDispatcher(Byte(data, 0));
    if (!d) {
        SendFrame(One(0x00));
        return;
    }
    // Sale records and totals are acknowledged before they are processed, so slow work in Dispatch
    // does not delay the reply. Goods and client requests have no acknowledgement; their reply is
    // the frame from Send.
    d->Acknowledge(data);
    if (d->Dispatch(data)) d->Send();
}

void CLadoga::HandleFrame() {
    const std::string_view data = std::string_view(m_reader.Frame()).substr(3);
    const bool shortFrame = m_reader.Frame().size() <= kMinFrame;
    if (m_busy) {
        if (!m_current) {
            // During an exchange the register may still send a message of its own: a long frame
            // whose first byte is not 0. It is served without touching m_busy or m_current, so the
            // answer is still awaited. A 55-byte sale record with code 30 goes this way; a short
            // frame, or one starting with 0, is the answer.
            EndExchange();
        } else if (Byte(data, 0) != 0 && !shortFrame) {
            RunOwnMessage(data);
        } else if (m_current->Dispatch(data)) {
            if (online) SendToken(address | 0xF0);
            EndExchange();
        }
        return;
    }
    // Outside an exchange a short frame is at most a bare result code that nobody waits for any
    // more.
    if (shortFrame) return;
    RunOwnMessage(data);
    EndExchange();
}

void CLadoga::OnTimeout() {
    std::unique_lock lock(m_lock);
    Unanswered(m_current == infoDispatcher.get());
    // A request not yet acknowledged still has m_request set and is offered again below. An
    // acknowledged one has it cleared, so dropping m_busy wakes its command, which returns
    // kLotaNoAnswer through m_timedOut.
    m_busy = false;
    m_timedOut = true;
    if (!m_request) m_current = nullptr;
    m_reader.Clear();
    KeepPartial();
    if (++m_timeouts >= kTimeoutsToGiveUp) {
        // The state and number are asked afresh once the register polls again, as it may have
        // changed while silent.
        if (online) infoDispatcher->Reset();
        // Offline too: a register that never answers must not hold the request for ever.
        m_request = false;
        m_current = nullptr;
        m_timeouts = 0;
    }
    if (online)
        SendToken(address | 0xF0);
    else if (m_request)
        SendToken(address | 0xE0);
    lock.unlock();
    m_changed.notify_all();
}

bool CLadoga::LinkUsable() { return port.Usable(); }

int CLadoga::RunExchange(ILadogaDispatcher* d, const std::function<void()>& prepare) {
    // Commands go through here rather than straight to Exchange, so that Answered() reflects the
    // latest of them.
    return m_answers.Keep(Exchange(d, prepare), {kLotaNoAnswer});
}

int CLadoga::Exchange(ILadogaDispatcher* d, const std::function<void()>& prepare) {
    if (!d || !LinkUsable()) return kLotaNoAnswer;
    // One deadline covers both waits, so time spent waiting for a free line shortens the time left
    // for the answer.
    const auto deadline = std::chrono::steady_clock::now() + ExchangeLimit();
    std::unique_lock lock(m_lock);
    // The register may be in an exchange of its own (the information it is asked on its polls).
    if (!m_changed.wait_until(lock, deadline, [&] { return !m_request && !m_busy; })) return kLotaNoAnswer;
    // The record is filled only once the line is free; earlier, it could overwrite one that
    // another command is still sending.
    if (prepare) prepare();
    d->result = kLotaNoAnswer;
    m_current = d;
    m_request = true;
    m_timedOut = false;
    m_timeouts = 0;
    // Off-line the server opens the exchange itself. On-line it leaves the request standing, and
    // TakeToken raises it at the register's next poll.
    if (!online) SendToken(address | 0xE0);
    if (!m_changed.wait_until(lock, deadline, [&] { return !m_request && !m_busy; })) {
        // The request is withdrawn, or the port thread would still send it later and block the
        // commands after it.
        m_request = m_busy = false;
        m_current = nullptr;
        return kLotaNoAnswer;
    }
    return m_timedOut ? kLotaNoAnswer : d->result;
}

int CLadoga::RequestInfo() {
    {
        std::lock_guard lock(m_lock);
        // From here until the new state arrives AnsweredShift returns false, so an old shift is
        // not taken for the current one.
        infoDispatcher->Reset();
    }
    int r = RunExchange(infoDispatcher.get(), {});
    bool numberWanted = false;
    {
        std::lock_guard lock(m_lock);
        numberWanted = numberPending;
    }
    // The number is a second request; online the register's polls would fetch it too, but a
    // command that asks wants it now.
    if (r == kLotaOk && numberWanted) r = RunExchange(infoDispatcher.get(), {});
    return r;
}

int CLadoga::RegisterSale(uint8_t department, const std::string& code, const std::string& name, bool penny,
                          double quantity, double price, double sum) {
    std::string rec;
    rec.push_back(char(kLotaSell));
    rec.push_back(char(department));
    const bool counted = quantity != 1;
    // A quantity of 1 is sent as 16 zero bytes in place of quantity and price. Otherwise 2.5 goes
    // as 2500 with decimals 3, followed by the price.
    if (counted) {
        devkit::PutBigEndian(rec, uint64_t(int64_t(quantity * 1000)), kAmountWidth);
        rec.push_back(3);
        PutMoney(rec, price, penny);
    } else {
        rec.append(16, '\0');
    }
    rec.append(8, '\0');
    PutMoney(rec, price, penny);
    PutMoney(rec, sum, penny);
    rec.push_back(char(counted ? 1 : 0));
    rec.push_back(0);
    if (code.empty())
        rec.append(kCodeWidth, '\0');
    else
        devkit::PutBigEndian(rec, CodeNumber(code), kCodeWidth);
    std::string field = devkit::ToOem(devkit::OneOrTwoLines(name, kNameLine));
    // Padding to two full name lines keeps the record at 86 bytes, the dispatcher's kRecordSize.
    field.resize(2 * kNameLine, '\0');
    rec += field;
    rec.append(2, '\0');
    return RunExchange(commandDispatcher.get(), [&] { commandDispatcher->record = rec; });
}

int CLadoga::LastReceipt(LotaReceipt& out) {
    std::string rec(CLadogaCommandDispatcher::kRecordSize, '\0');
    rec[0] = char(kLotaLastReceipt);
    rec[CLadogaCommandDispatcher::kLastReceiptSize - 1] = 0x0D;
    const int r = RunExchange(commandDispatcher.get(), [&] {
        commandDispatcher->record = rec;
        // Cleared under the lock, so after a failure out holds number 0 and empty texts instead of
        // the previous receipt's. out is filled whatever the result.
        commandDispatcher->number = 0;
        commandDispatcher->date.clear();
        commandDispatcher->time.clear();
    });
    std::lock_guard lock(m_lock);
    out.number = commandDispatcher->number;
    out.date = commandDispatcher->date;
    out.time = commandDispatcher->time;
    out.operatorNo = commandDispatcher->byte11;
    return r;
}

int CLadoga::ReadItem(uint16_t item, LotaItem& out) {
    std::string rec(CLadogaOfflineDispatcher::kRecordSize, '\0');
    rec[0] = char(kLotaReadItem);
    // High byte first: row 300 goes as 01 2C (hex).
    rec[1] = char(item >> 8);
    rec[2] = char(item & 0xFF);
    const int r = RunExchange(offlineDispatcher.get(), [&] { offlineDispatcher->record = rec; });
    std::lock_guard lock(m_lock);
    const std::string& a = offlineDispatcher->item;
    // A success code without a row counts as no answer. On any failure out is left untouched.
    if (r != kLotaOk || a.size() < CLadogaOfflineDispatcher::kReadAnswerSize) return r == kLotaOk ? kLotaNoAnswer : r;
    out.code = CodeText(a, 1);
    out.name = devkit::FromOem(devkit::FieldText(std::string_view(a).substr(8, kNameLine)));
    out.price = Amount(a, 25);
    out.quantity = Amount(a, 33);
    out.department = Byte(a, 41);
    return r;
}

int CLadoga::WriteItem(uint16_t item, const std::string& code, const std::string& name, int64_t price,
                       uint8_t decimals, uint8_t byte) {
    std::string rec;
    rec.push_back(char(kLotaWriteItem));
    rec.push_back(char(item >> 8));
    rec.push_back(char(item & 0xFF));
    // From the goods code on, the fields stand in the order ReadItem finds them, each two bytes
    // later because of the row number: the name at 10 instead of 8, the price at 27 instead of 25.
    devkit::PutBigEndian(rec, code.empty() ? 0 : CodeNumber(code), kCodeWidth);
    rec.push_back(1);
    rec += devkit::ToOem(devkit::FitText(name, kNameLine));
    // The caller has already scaled the price: 1250 with decimals 2 means 12.50.
    devkit::PutBigEndian(rec, uint64_t(price), kAmountWidth);
    rec.push_back(char(decimals));
    rec.append(8, '\0');
    rec.push_back(char(byte));
    // The row carries a sum of its own over everything after the request code, besides the check
    // byte of the frame. It must be added last, when the other bytes are in place.
    rec.push_back(char(devkit::Sum8(std::string_view(rec).substr(1))));
    return RunExchange(offlineDispatcher.get(), [&] { offlineDispatcher->record = rec; });
}
