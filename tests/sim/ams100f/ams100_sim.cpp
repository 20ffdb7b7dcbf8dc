/*
 * Plays a cash register on a pty: a thread reads bytes, builds frames and answers them, while test
 * code scripts scans, payments, holds and faults. Run feeds OnBytes, which collects a frame for
 * OnFrame; that checks it, gets a reply from Respond and passes it to Send. Messages wait in
 * m_queue, and the one last sent stays in m_inFlight until the server's next frame shows whether
 * it arrived. One mutex, m_lock, guards the shared state: OnBytes holds it through the whole
 * answer, so nothing below it may call a public method that locks.
 */
#include "tests/sim/ams100f/ams100_sim.h"
#include "tests/sim/harness/test_scale.h"

#include <cmath>
#include <utility>

#include "tests/sim/harness/scripted_peer.h"

namespace sim {

using namespace std::chrono_literals;

namespace {

uint8_t U8(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Complement of the length plus the data bytes, modulo 256. For the single byte 0E: 1 + 0E = 0F,
// so the check byte is F0.
uint8_t CheckByte(const std::string& data) {
    unsigned sum = unsigned(data.size());
    for (char c : data) sum += static_cast<uint8_t>(c);
    return static_cast<uint8_t>(~sum);
}

void PutBE32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xFF));
}

uint32_t BE32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | U8(s, at + i);
    return v;
}

// Memory addresses of the identity texts by variant.
uint16_t FactoryAddress(int variant) { return variant == 2 ? 0x4B45 : variant == 3 ? 0x4B25 : 0x4A1C; }
uint16_t Identity2Address(int variant) { return variant == 2 ? 0x4AFB : 0x4ADB; }

constexpr uint8_t kPoll = 0x0E;
constexpr uint8_t kGoodsRequest = 0x02;

std::string HexByte(uint8_t b) {
    static const char digits[] = "0123456789ABCDEF";
    return {'0', 'x', digits[b >> 4], digits[b & 0x0F]};
}

}  // namespace

Ams100Sim::Ams100Sim(PtyPair& pty, uint8_t address, int variant)
    : m_pty(pty), m_address(address), m_variant(variant) {
    m_memory[0x59BB] = 0;  // a reported sale stands
    m_thread = std::thread(&Ams100Sim::Run, this);
}

// Run looks at the flag between reads, so the join waits for the pass under way. The PtyPair is
// held by reference and must outlive this object.
Ams100Sim::~Ams100Sim() {
    m_stop = true;
    m_thread.join();
}

// Packs two digits a byte: factory "12345678" is stored as 12 34 56 78, identity2 "123456" as 56
// 34 12. Both texts must be plain decimal digits, as nothing checks them.
void Ams100Sim::SetIdentity(const std::string& factory, const std::string& identity2) {
    auto bcd = [](const std::string& digits, size_t i) {
        return char(((digits[i] - '0') << 4) | (digits[i + 1] - '0'));
    };
    std::string f, id;
    for (size_t i = 0; i + 1 < factory.size(); i += 2) f.push_back(bcd(factory, i));
    // The second identity is kept low digits first.
    for (size_t i = identity2.size(); i >= 2; i -= 2) id.push_back(bcd(identity2, i - 2));
    SetMemory(FactoryAddress(m_variant), f);
    SetMemory(Identity2Address(m_variant), id);
}

void Ams100Sim::SetMemory(uint16_t address, const std::string& bytes) {
    std::lock_guard lock(m_lock);
    for (size_t i = 0; i < bytes.size(); ++i) m_memory[uint16_t(address + i)] = U8(bytes, i);
}

void Ams100Sim::SetReceiptNumber(unsigned number) {
    std::lock_guard lock(m_lock);
    m_receipt = number;
}

unsigned Ams100Sim::ReceiptNumber() {
    std::lock_guard lock(m_lock);
    return m_receipt;
}

uint8_t Ams100Sim::Mode() {
    std::lock_guard lock(m_lock);
    return m_mode;
}

void Ams100Sim::Queue(const std::string& message) {
    std::lock_guard lock(m_lock);
    m_queue.push_back(message);
}

// The quantity goes out in thousandths with 3 as the number of decimals: 1.5 becomes 1500. It is
// also kept, with the refund flag, until the server's goods answer brings the price. There is one
// such slot, so a second scan before that answer overwrites the first one's values.
void Ams100Sim::Scan(const std::string& code, double quantity, bool refund) {
    std::lock_guard lock(m_lock);
    m_scanQuantity = quantity;
    m_scanRefund = refund;
    m_queue.push_back(GoodsRequest(code, refund, QuantityBytes(uint32_t(std::lround(quantity * 1000)), 3)));
}

// Variant 2 reports the counter itself, the others one less: with m_receipt at 5 the message says
// 5 or 4. The counter then moves on and the total starts again from zero for the next receipt.
void Ams100Sim::CloseReceipt(uint8_t paymentFlag, uint8_t cashier) {
    std::lock_guard lock(m_lock);
    uint16_t number = uint16_t(m_variant == 2 ? m_receipt : m_receipt - 1);
    m_queue.push_back(ClosedMessage(number, paymentFlag, 0, cashier, m_total, m_total));
    ++m_receipt;
    m_total = 0;
}

void Ams100Sim::CloseReceiptWith(int32_t amountA, int32_t amountB, uint8_t discountFlag, uint8_t paymentFlag,
                                 uint8_t cashier) {
    std::lock_guard lock(m_lock);
    uint16_t number = uint16_t(m_variant == 2 ? m_receipt : m_receipt - 1);
    m_queue.push_back(ClosedMessage(number, paymentFlag, discountFlag, cashier, amountA, amountB));
    ++m_receipt;
    m_total = 0;
}

// Memory is written before the message is queued, so a server that reads 5A06 on seeing the
// message finds the type there. Each call takes m_lock itself; holding it here would deadlock.
void Ams100Sim::Cancel(uint8_t documentType) {
    SetMemory(0x5A06, std::string(1, char(documentType)));
    Queue(std::string(1, char(19)));
}

std::string Ams100Sim::GoodsRequest(const std::string& code, bool refund, const std::string& quantity) {
    std::string m{char(2), char(0), char(0), char(refund ? 1 : 0)};
    std::string field = code.substr(0, 12);
    field.resize(12, '\0');
    return m + field + quantity;
}

std::string Ams100Sim::QuantityBytes(uint32_t mantissa, uint8_t decimals) {
    std::string q;
    PutBE32(q, mantissa);
    q.push_back(char(decimals));
    return q;
}

// Byte order is mixed: the number goes low byte first, the amount high byte first. Number 300 is
// 2C 01, amount 300 is 00 00 01 2C.
std::string Ams100Sim::SaleMessage(uint8_t kind, uint16_t number, uint8_t documentType, uint8_t department,
                                   uint8_t refund, int32_t amount) {
    std::string m{char(kind), char(number & 0xFF), char(number >> 8), char(documentType), char(department),
                  char(refund)};
    PutBE32(m, uint32_t(amount));
    return m;
}

std::string Ams100Sim::ClosedMessage(uint16_t number, uint8_t paymentFlag, uint8_t discountFlag, uint8_t cashier,
                                     int32_t amountA, int32_t amountB) {
    std::string m{char(1), char(number & 0xFF), char(number >> 8), 0, 0, 0, char(paymentFlag), char(discountFlag),
                  0, char(cashier), 0};
    PutBE32(m, uint32_t(amountA));
    PutBE32(m, uint32_t(amountB));
    return m;
}

void Ams100Sim::SetSilent(bool silent) {
    std::lock_guard lock(m_lock);
    m_silent = silent;
    // Waking up, the register waits for its address: the bytes under way are not its frame.
    m_rx.clear();
    m_addressed = false;
    // SilenceOn stays armed after it fires, so without this reset the same request would silence
    // the register again.
    if (!silent) m_silenceOn = m_silenceAfter = -1;
}

void Ams100Sim::AnswerNext(uint8_t request, const std::string& message) {
    std::lock_guard lock(m_lock);
    m_answerOn = request;
    m_answer = message;
}

void Ams100Sim::HoldAnswerTo(uint8_t request) {
    std::lock_guard lock(m_lock);
    m_holdOn = request;
}

bool Ams100Sim::WaitAnswerHeld(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
    do {
        {
            std::lock_guard lock(m_lock);
            if (m_holding) return true;
        }
        std::this_thread::sleep_for(2ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// m_splitThis still stands from when the reply was built, since OnBytes drops all input during a
// hold; a split asked for a queued message therefore applies to the late answer too.
void Ams100Sim::ReleaseAnswer() {
    std::lock_guard lock(m_lock);
    if (!m_holding) return;
    m_holding = false;
    Send(m_heldAnswer);
}

void Ams100Sim::KeepNextSale() {
    std::lock_guard lock(m_lock);
    m_keepSale = true;
}

bool Ams100Sim::WaitSaleKept(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
    do {
        {
            std::lock_guard lock(m_lock);
            if (!m_keptSale.empty()) return true;
        }
        std::this_thread::sleep_for(2ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// The sale goes to the front, ahead of messages queued meanwhile, and the exchange empties the
// slot, so a second call adds nothing.
void Ams100Sim::ReportSale() {
    std::lock_guard lock(m_lock);
    if (!m_keptSale.empty()) m_queue.push_front(std::exchange(m_keptSale, {}));
}

void Ams100Sim::SilenceOn(uint8_t request) {
    std::lock_guard lock(m_lock);
    m_silenceOn = request;
}

void Ams100Sim::SilenceAfter(uint8_t request) {
    std::lock_guard lock(m_lock);
    m_silenceAfter = request;
}

std::vector<std::string> Ams100Sim::Requests() {
    std::lock_guard lock(m_lock);
    return m_requests;
}

std::vector<std::string> Ams100Sim::RawFrames() {
    std::lock_guard lock(m_lock);
    return m_raw;
}

int Ams100Sim::BadChecks() {
    std::lock_guard lock(m_lock);
    return m_badChecks;
}

size_t Ams100Sim::UnheardBytes() {
    std::lock_guard lock(m_lock);
    return m_unheard;
}

std::string Ams100Sim::ReplyTo(uint8_t code, size_t nth) {
    std::lock_guard lock(m_lock);
    for (const auto& [message, reply] : m_replies)
        if (!message.empty() && U8(message, 0) == code && nth-- == 0) return reply;
    return {};
}

std::string Ams100Sim::ReplyToMessage(const std::string& message) {
    std::lock_guard lock(m_lock);
    for (const auto& [sent, reply] : m_replies)
        if (sent == message) return reply;
    return {};
}

int Ams100Sim::Resent() {
    std::lock_guard lock(m_lock);
    return m_resent;
}

size_t Ams100Sim::RequestCount() {
    std::lock_guard lock(m_lock);
    return m_requests.size();
}

// Works on a copy of the requests, so pred runs without the lock and may call other methods here.
bool Ams100Sim::WaitForRequest(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
    do {
        for (const std::string& r : Requests())
            if (pred(r)) return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

void Ams100Sim::Run() {
    while (!m_stop) {
        std::string bytes = m_pty.Master().ReadSome(50ms);
        if (bytes.empty()) {
            // No port open on the other side yet (or any more): the master reports a hang-up.
            std::this_thread::sleep_for(10ms);
            continue;
        }
        // Each byte under the parity it was written with, however late it is read.
        for (auto& [parity, piece] : m_pty.ByParity(bytes)) OnBytes(piece, parity);
    }
}

void Ams100Sim::OnBytes(const std::string& bytes, PtyParity parity) {
    std::lock_guard lock(m_lock);
    if (m_silent) m_unheard += bytes.size();
    if (m_silent || m_holding) return;
    // A MARK byte is an address and starts afresh: a half-received frame is dropped. When several
    // came together the last one decides, and the register echoes only its own address.
    if (parity == PtyParity::Mark) {
        m_rx.clear();
        m_addressed = U8(bytes, bytes.size() - 1) == m_address;
        if (m_addressed) m_pty.Master().Write(std::string(1, char(m_address)));
        return;
    }
    for (char c : bytes) {
        m_rx.push_back(c);
        // A frame is length, data, check, so it is whole at length + 2 bytes: 01 0E F0 is complete
        // at three. The buffer is swapped out first so that the next byte starts a new frame.
        if (m_rx.size() >= 2 && m_rx.size() == size_t(U8(m_rx, 0)) + 2) {
            std::string frame;
            frame.swap(m_rx);
            OnFrame(frame);
        }
    }
}

void Ams100Sim::OnFrame(const std::string& frame) {
    std::string data = frame.substr(1, frame.size() - 2);
    uint8_t check = U8(frame, frame.size() - 1);
    // One address byte admits one frame: the flag is cleared even when the frame is then refused,
    // so the server must address the register again.
    const bool addressed = m_addressed;
    m_addressed = false;
    if (!addressed) {
        m_violations->Report("frame without the register's address: " + Hex(frame));
        return;
    }
    if (check != CheckByte(data)) {
        ++m_badChecks;  // the register takes nothing and says nothing
        m_violations->Report("bad check byte: " + Hex(frame));
        return;
    }
    // Must come before Respond, which clears m_inFlight: the goods-answer rule depends on the
    // message still standing there.
    if (const std::string why = Violation(data); !why.empty()) {
        m_violations->Report(why + ": " + Hex(frame));
        return;
    }
    m_requests.push_back(data);
    m_raw.push_back(frame);
    // The request is already recorded but Respond has not run, so it has no effect on the receipt
    // or the queue. The triggers are ints because -1, meaning none, matches no byte.
    if (!data.empty() && int(U8(data, 0)) == m_silenceOn) {
        m_silent = true;
        return;
    }
    std::string reply = Respond(data, check);
    // A one-byte reply is a bare acknowledgement. If the request drew a message instead, the
    // trigger stays armed for a later one. The substitute becomes the message in flight, so it is
    // sent again like a queued one if the server polls over it.
    if (!data.empty() && int(U8(data, 0)) == m_answerOn && reply.size() == 1) {
        m_answerOn = -1;
        m_inFlight = m_answer;
        reply = Frame(check, m_answer, true);
    }
    // The request has taken effect by now; only its reply is held back.
    if (!data.empty() && int(U8(data, 0)) == m_holdOn) {
        m_holdOn = -1;
        m_holding = true;
        m_heldAnswer = reply;
        return;
    }
    Send(reply);
    if (!data.empty() && int(U8(data, 0)) == m_silenceAfter) {
        m_silenceAfter = -1;
        m_silent = true;
    }
}

std::string Ams100Sim::Violation(const std::string& request) const {
    if (request.empty()) return "empty frame";
    const uint8_t code = U8(request, 0);
    size_t least = 1;
    switch (code) {
    case kPoll:
    case 0x0F:  // no goods of that code / nothing for that message
        break;
    case 0x0A:
    case 0x12: least = 2; break;
    case 0x09: least = 3; break;
    case 0x21: least = 3; break;
    case 0x06: least = 4; break;
    case 0x0B: least = 13; break;
    case 0x10:
        least = 24;
        // A goods answer goes only to the goods request the register just sent.
        if (m_inFlight.empty() || U8(m_inFlight, 0) != kGoodsRequest) return "goods answer out of turn";
        break;
    default: return "unknown request " + HexByte(code);
    }
    if (request.size() < least) return "short request " + HexByte(code);
    if (code == 0x09 && request.size() != size_t(U8(request, 1)) + 2) return "key count does not match the keys";
    return {};
}

std::string Ams100Sim::Respond(const std::string& request, uint8_t check) {
    const std::string ack(1, char(check));
    const uint8_t code = request.empty() ? 0 : U8(request, 0);
    // A message the server polled over never reached it whole: it goes again.
    if (!m_inFlight.empty()) {
        if (code == kPoll) {
            // Back at the front, it is taken off again by the poll case below, so this same poll
            // resends it.
            m_queue.push_front(m_inFlight);
            ++m_resent;
        } else {
            m_replies.emplace_back(m_inFlight, request);
        }
        m_inFlight.clear();
    }
    switch (code) {
    case kPoll:
        if (m_queue.empty()) return Frame(check, std::string{char(0), char(m_mode)});
        m_inFlight = m_queue.front();
        m_queue.pop_front();
        return Frame(check, m_inFlight, true);
    case 0x06:
        if (request.size() < 4) return ack;
        // The address comes low byte first: 06 45 4B 04 reads four bytes from 4B45.
        return Frame(check, Memory(uint16_t(U8(request, 1) | (U8(request, 2) << 8)), U8(request, 3)));
    case 0x12:
        if (request.size() >= 2) m_mode = U8(request, 1);
        return ack;
    case 0x09: {
        const std::string keys = request.substr(2);
        if (keys == "\x17\x17") m_total = 0;  // the receipt is cleared
        if (keys == "\x1F") {                 // total: the receipt is paid in cash
            // Repeats the work of CloseReceipt, which cannot be called here because it locks
            // m_lock and OnBytes already holds it.
            uint16_t number = uint16_t(m_variant == 2 ? m_receipt : m_receipt - 1);
            m_queue.push_back(ClosedMessage(number, 0, 0, 0, m_total, m_total));
            ++m_receipt;
            m_total = 0;
        }
        return ack;
    }
    case 0x0B:
        // The server sells: the register asks for the goods with the code field it was given.
        m_selling = true;
        // Clears what an earlier scan left, so the coming goods answer is sold as one piece and
        // not as a refund.
        m_scanQuantity = 1.0;
        m_scanRefund = false;
        m_queue.push_front(GoodsRequest(request.substr(1, 12), false));
        return ack;
    case 0x10:
        if (request.size() >= 24) {
            int32_t price = int32_t(BE32(request, 19));
            // Rounded to a whole amount: price 250 at quantity 1.5 is 375. The department comes as
            // an ASCII digit, '2' for 2.
            Sell(int32_t(std::lround(price * m_scanQuantity)), uint8_t(U8(request, 23) - '0'), m_scanQuantity);
        }
        return ack;
    default:
        return ack;
    }
}

// A refund is taken off the running total, while the message carries the amount as it is and marks
// the refund in its own byte. The sale goes to the front of the queue so that the next poll
// reports it, unless KeepNextSale set it aside; that request holds for one sale.
void Ams100Sim::Sell(int32_t amount, uint8_t department, double) {
    m_total += m_scanRefund ? -amount : amount;
    std::string sale = SaleMessage(7, uint16_t(m_receipt - 1), 0, department, m_scanRefund ? 1 : 0, amount);
    if (std::exchange(m_keepSale, false)) m_keptSale = std::move(sale);
    else m_queue.push_front(std::move(sale));
    m_selling = false;
}

std::string Ams100Sim::Memory(uint16_t address, uint8_t count) {
    std::string out;
    for (unsigned i = 0; i < count; ++i) {
        auto it = m_memory.find(uint16_t(address + i));
        out.push_back(char(it == m_memory.end() ? 0 : it->second));
    }
    return out;
}

std::string Ams100Sim::Frame(uint8_t ack, const std::string& message, bool queued) {
    std::string f{char(ack), char(message.size())};
    f += message;
    uint8_t check = CheckByte(message);
    // queued is tested first so that a status or memory frame does not use up the fault meant for
    // a queued message. The flip comes after the sum is taken and so is sure to give a wrong byte.
    if (queued && m_faults.TakeCorrupt()) check ^= 0xFF;
    f.push_back(char(check));
    m_splitThis = queued;
    return f;
}

void Ams100Sim::Send(const std::string& bytes) {
    // The exchange clears the mark, as a bare acknowledgement does not pass through Frame and
    // would otherwise inherit it.
    if (std::exchange(m_splitThis, false)) m_faults.Write(m_pty.Master(), bytes);
    else m_pty.Master().Write(bytes);
}

}  // namespace sim
