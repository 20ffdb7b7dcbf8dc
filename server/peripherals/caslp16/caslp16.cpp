/*
 * Builds the command blocks of the LP-1.6 and runs one command at a time over the link. The
 * calling thread sends the address byte, then the block, and after each waits for the receiver to
 * move on; the port's thread feeds incoming bytes to that receiver through OnReceive. Both sides
 * share the receiver under the gate's lock, which the caller releases while it connects or sends.
 * A lost connection ends the waiting command through OnClose.
 */
#include "server/peripherals/caslp16/caslp16.h"

#include "common/text.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"

using namespace std::chrono_literals;

namespace {

// Cut first, then converted and filled with zero bytes to the full width, because the fields after
// it are found by their fixed offsets.
std::string OemField(const std::string& text, size_t width) {
    return devkit::FitText(devkit::ToOem(CutTo(text, width)), width, '\0');
}

// Two decimal digits in one byte, tens in the high half: 47 becomes 0x47.
char Packed(uint32_t twoDigits) { return char(((twoDigits / 10) % 10) << 4 | (twoDigits % 10)); }

}  // namespace

// The bytes hold digit values, not characters: 1234 gives 4, 3, 2, 1, 0, 0. Digits above the sixth
// would be lost, which is why WritePlu limits the code first.
std::string LpDigits(uint32_t code) {
    std::string s;
    for (int i = 0; i < 6; ++i, code /= 10) s.push_back(char(code % 10));
    return s;
}

// Walks from the last byte, the highest digit, back to the first, undoing LpDigits: 4, 3, 2, 1, 0,
// 0 gives 1234. An empty view gives 0.
uint32_t LpDigitsValue(std::string_view digits) {
    uint32_t v = 0;
    for (size_t i = digits.size(); i-- > 0;) v = v * 10 + uint8_t(digits[i]) % 10;
    return v;
}

// The value's size alone picks the form: 365 gives 0x00 0x03 0x65, while 12345678 gives 0x78 0x56
// 0x34. The two leading digits of the year are not sent.
std::string LpShelfLife(uint32_t value) {
    if (value < 1000) return std::string{'\0', char(value / 100), Packed(value % 100)};
    return std::string{Packed(value % 100), Packed(value / 100 % 100), Packed(value / 10000 % 100)};
}

// The parts add up to 84 bytes: the command at 0, number at 1, code at 5, names at 11 and 39,
// price at 67, shelf life at 71, eight zeros at 74 and message number at 82.
std::string LpGoodsBlock(const LpPlu& plu) {
    std::string b(1, char(kLpGoods));
    devkit::PutLittleEndian(b, plu.number, 4);
    b += LpDigits(plu.code);
    b += OemField(plu.name1, kLpNameWidth);
    b += OemField(plu.name2, kLpNameWidth);
    devkit::PutLittleEndian(b, plu.price, 4);
    b += LpShelfLife(plu.shelfLife);
    b += std::string(8, '\0');
    devkit::PutLittleEndian(b, plu.message, 2);
    return b;
}

// One command byte, two for the number and eight lines of 50 make 403 bytes; empty lines still
// take their full width.
std::string LpMessageBlock(uint32_t message, const std::array<std::string, kLpMessageLines>& lines) {
    std::string b(1, char(kLpMessage));
    devkit::PutLittleEndian(b, message, 2);
    for (const std::string& line : lines) b += OemField(line, kLpMessageWidth);
    return b;
}

// ---- receiver -----------------------------------------------------------------------------------

void CLpReceiver::Start(uint8_t address, size_t expected) {
    m_address = address;
    m_expected = expected;
    phase = Phase::Address;
    result = kLpOk;
    reply.clear();
}

// One chunk may carry the receiver through several phases. Reply bytes that do not yet complete
// the reply return false, so the waiting thread is not woken for them.
bool CLpReceiver::Feed(const char* data, size_t length) {
    bool changed = false;
    for (size_t i = 0; i < length && phase != Phase::Done; ++i) {
        const auto b = uint8_t(data[i]);
        switch (phase) {
        case Phase::Address:
            if (b == m_address) break;
            if (b == kLpReady) {
                phase = Phase::Ack;
                // The rest of this chunk is dropped: the block has not been sent yet, so nothing
                // in it can acknowledge the block.
                return true;
            }
            if (b == kLpDenied) {
                result = kLpRefused;
                phase = Phase::Done;
                return true;
            }
            if (b == kLpDrop) return changed;
            break;
        case Phase::Ack:
            if (b == kLpDenied) {
                result = kLpRefused;
                phase = Phase::Done;
                return true;
            }
            if (b == kLpAccepted) {
                result = kLpOk;
                // No return here, since the reply may follow in the same chunk: with two bytes
                // expected, 0xAA 0x01 0x02 passes through Data and ends in Done.
                phase = m_expected ? Phase::Data : Phase::Done;
                changed = true;
            }
            break;
        case Phase::Data:
            // Here each byte is data, even 0xEE. The phase is entered only with a nonzero length,
            // so the equality below is met, and bytes after the last expected one are not read.
            reply.push_back(char(b));
            if (reply.size() == m_expected) {
                result = kLpOk;
                phase = Phase::Done;
                return true;
            }
            break;
        case Phase::Done: break;
        }
    }
    return changed;
}

// ---- the link -----------------------------------------------------------------------------------

CCaslp16::CCaslp16(uint8_t addressByte, bool tcp, CSerial& port)
    : CDualLink(tcp ? Kind::Tcp : Kind::Serial, port), address(addressByte) {}

uint32_t CCaslp16::EventTimeoutMs() { return uint32_t(Timeout("caslp16.event", 200ms).count()); }

// A derived class that has already called Shutdown makes this a second call, so it must stay
// harmless when repeated.
CCaslp16::~CCaslp16() { Shutdown(); }

// Once the gate has let a command begin, Run leaves through here; a plain return would keep the
// gate occupied. Setting Done makes the receiver ignore bytes that come late.
int CCaslp16::Finish(devkit::CAnswerGate::Lock& lock, int code, bool timedOut) {
    m_receiver.phase = CLpReceiver::Phase::Done;
    m_gate.End(lock, timedOut);
    return code;
}

// Waits until the receiver has left phase `past`: 0, the result that ended the command, or
// -1 on time-out.
int CCaslp16::WaitPhase(devkit::CAnswerGate::Lock& lock, CLpReceiver::Phase past, std::chrono::milliseconds limit) {
    // Tests for leaving `past`, not for reaching the next phase, because a single chunk can take
    // the receiver from Ack straight to Done.
    if (!m_gate.Wait(lock, limit, [&] { return m_receiver.phase != past; })) return -1;
    return m_receiver.result;
}

int CCaslp16::Execute(std::string_view block, std::string* reply, size_t replyLength) {
    // kLpBusy is listed apart because such a call sent nothing. Values refused by WritePlu or
    // WriteMessage do not get this far and leave the record as it was.
    return m_answers.Keep(Run(block, reply, replyLength), {kLpClosed, kLpSendFailed, kLpNoAnswer}, {kLpBusy});
}

int CCaslp16::Run(std::string_view block, std::string* reply, size_t replyLength) {
    using Phase = CLpReceiver::Phase;
    if (reply) reply->clear();
    auto lock = m_gate.Hold();
    if (!m_gate.Begin(lock)) return kLpBusy;
    // OnReceive and OnClose take this same lock, so holding it while connecting or sending would
    // block the port's thread.
    lock.unlock();
    const bool reached = Reach();
    lock.lock();
    if (!reached) return Finish(lock, kLpNoAnswer);
    // Armed before the address byte goes out, so that even an immediate answer finds the receiver
    // waiting in Address.
    m_receiver.Start(address, replyLength);

    const char a = char(address);
    lock.unlock();
    bool sent = Transmit(std::string_view(&a, 1));
    lock.lock();
    if (!sent) return Finish(lock, kLpSendFailed);
    int r = WaitPhase(lock, Phase::Address, Timeout("caslp16.address", 200ms));
    // Only a time-out is negative: -1 becomes kLpNoAnswer and is reported to the gate as timed
    // out, while a refusal keeps its own code.
    if (r != kLpOk) return Finish(lock, r < 0 ? kLpNoAnswer : r, r < 0);

    lock.unlock();
    sent = Transmit(block);
    lock.lock();
    if (!sent) return Finish(lock, kLpSendFailed);
    r = WaitPhase(lock, Phase::Ack, Timeout("caslp16.ack", 5000ms));
    if (r != kLpOk) return Finish(lock, r < 0 ? kLpNoAnswer : r, r < 0);
    if (replyLength) {
        r = WaitPhase(lock, Phase::Data, Timeout("caslp16.data", 5000ms));
        if (r != kLpOk) return Finish(lock, r < 0 ? kLpNoAnswer : r, r < 0);
        if (reply) *reply = m_receiver.reply;
    }
    return Finish(lock, kLpOk);
}

void CCaslp16::OnReceive(const char* data, size_t length) {
    auto lock = m_gate.Hold();
    if (!m_gate.Accepting(lock)) return;
    // Wakes the waiting thread only when the phase has changed, which is the condition it waits
    // for.
    if (m_receiver.Feed(data, length)) m_gate.Notify(lock);
}

void CCaslp16::OnClose(int index) {
    // The link is down before the waiting command hears of it: its caller's next command must
    // find it closed and connect again, not send into the old socket.
    CClientSocket::OnClose(index);
    auto lock = m_gate.Hold();
    // A command that is already Done keeps its result, even if the connection closes before its
    // thread has woken.
    if (m_gate.Accepting(lock) && index == 0 && m_receiver.phase != CLpReceiver::Phase::Done) {
        m_receiver.result = kLpClosed;
        m_receiver.phase = CLpReceiver::Phase::Done;
        m_gate.Notify(lock);
    }
}

int CCaslp16::WritePlu(const LpPlu& plu) {
    // Checked before anything is sent, since the block builder would drop the excess digits
    // without a sign. The price needs no check: its type fills the four bytes exactly.
    if (plu.number > kLpMaxGoodsNumber || plu.code > kLpMaxCode || plu.message > kLpMaxMessage ||
        plu.shelfLife > kLpMaxShelfLife)
        return kLpOutOfRange;
    return Execute(LpGoodsBlock(plu), nullptr, 0);
}

int CCaslp16::WriteMessage(uint32_t message, const std::array<std::string, kLpMessageLines>& lines) {
    if (message > kLpMaxMessage) return kLpOutOfRange;
    return Execute(LpMessageBlock(message, lines), nullptr, 0);
}
