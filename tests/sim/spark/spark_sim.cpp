/*
 * Plays the printer's side of the line as a state machine fed one byte at a time. OnByte gathers a
 * frame and checks it, OnCommand lets a pending fault take the command or passes it to Handle, and
 * the result leaves as ACK, an answer frame or the ENQ of Trouble. m_expect remembers which
 * acknowledgement the host still owes. The wire functions change the state that the setters and
 * getters guard with m_lock but do not lock it themselves; m_loop is built with that same mutex.
 */
#include "tests/sim/spark/spark_sim.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kStx = 0x02, kEtx = 0x03, kEnq = 0x05, kAck = 0x06, kDc1 = 0x11, kNak = 0x15, kErrorStatus = 0x1A;
// The cashier bit is merged into status C when it is sent, while the error bit is stored in m_c
// until the host reads the error status.
constexpr uint8_t kCashierBit = 0x01, kErrorBit = 0x04;

// The check covers text and ETX but not STX: "S1" gives 0x53 ^ 0x31 ^ 0x03 = 0x61.
uint8_t Xor(const std::string& s) {
    uint8_t x = 0;
    for (char c : s) x ^= uint8_t(c);
    return x;
}

bool Starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A field that starts past the end reads as 0, where substr alone could throw; atoll also turns
// blanks into 0.
long long Number(const std::string& s, size_t pos, size_t width) {
    return pos < s.size() ? std::atoll(s.substr(pos, width).c_str()) : 0;
}

}  // namespace

SparkSim::SparkSim(PtyPair& pty, int accessPassword, int deviceNumber, int cashierPassword)
    : m_pty(pty), m_access(accessPassword), m_deviceNumber(deviceNumber), m_cashierPassword(cashierPassword) {}

// m_loop is declared last, so it is destroyed before the state its callback uses.
SparkSim::~SparkSim() = default;

// ---- state ---------------------------------------------------------------------------------------

void SparkSim::SetFactoryField(const std::string& field) { std::lock_guard l(m_lock); m_factory = field; }
void SparkSim::SetReceiptNumber(int number) { std::lock_guard l(m_lock); m_receiptNumber = number; }
void SparkSim::SetCashier(bool registered) { std::lock_guard l(m_lock); m_cashier = registered; }
// Sets the flag alone: cancelling straight afterwards records a receipt without lines.
void SparkSim::SetOpenDocument(bool open) { std::lock_guard l(m_lock); m_openDocument = open; }
bool SparkSim::CashierRegistered() { std::lock_guard l(m_lock); return m_cashier; }
std::vector<SparkReceipt> SparkSim::Receipts() { std::lock_guard l(m_lock); return m_receipts; }
std::vector<std::string> SparkSim::Reports() { std::lock_guard l(m_lock); return m_reports; }
std::vector<std::string> SparkSim::Cash() { std::lock_guard l(m_lock); return m_cash; }
std::string SparkSim::Clock() { std::lock_guard l(m_lock); return m_date + " " + m_time; }
std::vector<std::string> SparkSim::Commands() { std::lock_guard l(m_lock); return m_commands; }
std::vector<std::string> SparkSim::RawFrames() { std::lock_guard l(m_lock); return m_raw; }

void SparkSim::SetSilent(bool silent) { m_loop.SetSilent(silent); }
void SparkSim::FailOnce(const std::string& prefix, int code) { std::lock_guard l(m_lock); m_failOnce[prefix] = code; }
void SparkSim::BusyNext(int polls) { std::lock_guard l(m_lock); m_busyNext = polls; }
void SparkSim::ConditionNext() { std::lock_guard l(m_lock); m_conditionNext = true; }
void SparkSim::MemoryFaultNext() { std::lock_guard l(m_lock); m_memoryNext = true; }
void SparkSim::NakNext() { std::lock_guard l(m_lock); m_nakNext = true; }
// The delay waits for a command that ends in a plain ACK; answered or failed commands leave it
// pending.
void SparkSim::DelayNextAck(std::chrono::milliseconds delay) { std::lock_guard l(m_lock); m_ackDelay = delay; }

void SparkSim::Violation(const std::string& what) { m_violations->Report(what); }

// ---- wire ----------------------------------------------------------------------------------------

void SparkSim::SendControl(uint8_t c, std::chrono::milliseconds delay) { m_loop.Send(std::string(1, char(c)), delay); }

void SparkSim::SendFrame(const std::string& data, bool expectAck) {
    std::string frame = std::string(1, char(kStx)) + data + char(kEtx);
    frame += char(Xor(frame.substr(1)));
    m_lastFrame = frame;
    // m_lastFrame was stored before this, so a NAK from the host brings the frame with its correct
    // check.
    if (m_faults.TakeCorrupt()) frame.back() = char(frame.back() ^ 0x55);
    if (expectAck) m_expect = Expect::AckOfAnswer;
    m_loop.Send(frame);
}

// Index 0 stands in for STX so that the indexes equal the frame positions, and is cut off at the
// end, leaving 110 characters. Replacements must keep their field's width or everything after them
// shifts.
std::string SparkSim::InfoBlock() const {
    // Positions from STX: cashier 3-4, receipt 46-53, factory 83-96, time 98-103, date 105-110.
    std::string s(111, ' ');
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", m_cashier ? 1 : 0);
    s.replace(3, 2, buf);
    std::snprintf(buf, sizeof buf, "%08d", m_receiptNumber);
    s.replace(46, 8, buf);
    s.replace(83, 14, (m_factory + std::string(14, ' ')).substr(0, 14));
    s.replace(98, 6, m_time);
    s.replace(105, 6, m_date);
    return s.substr(1);
}

// The status frame has to wait for the host's ACK of ENQ, so its two bytes are kept in
// m_pendingStatus; m_a and m_b serve later polls.
void SparkSim::Trouble(uint8_t a, uint8_t b) {
    m_a = a;
    m_b = b;
    m_pendingStatus = std::string(1, char(a)) + char(b);
    m_expect = Expect::AckOfEnq;
    SendControl(kEnq);
}

void SparkSim::OnByte(uint8_t c) {
    if (!m_rx.empty()) {
        m_rx.push_back(char(c));
        // The byte after ETX is the check, whatever its value, so the end shows one byte late. The
        // shortest frame has four bytes: "7" travels as 02 37 03 34.
        if (m_rx.size() > 3 && uint8_t(m_rx[m_rx.size() - 2]) == kEtx) {
            std::string frame;
            frame.swap(m_rx);
            m_raw.push_back(frame);
            if (Xor(frame.substr(1, frame.size() - 2)) != uint8_t(frame.back())) {
                Violation("bad check");
                SendControl(kNak);
                return;
            }
            if (m_expect != Expect::Nothing) Violation("command while an acknowledgement was due");
            OnCommand(frame.substr(1, frame.size() - 3));
        }
        return;
    }
    switch (c) {
    case kStx: m_rx.push_back(char(c)); return;
    case kAck:
        if (m_expect == Expect::AckOfEnq) {
            m_expect = Expect::Nothing;
            SendFrame(m_pendingStatus, false);
        } else if (m_expect == Expect::AckOfAnswer) {
            m_expect = Expect::Nothing;
        } else {
            Violation("ACK out of turn");
        }
        return;
    case kNak:
        // Sent directly, not through SendFrame, so the resend neither changes m_expect nor uses up
        // a corruption fault.
        if (!m_lastFrame.empty()) m_loop.Send(m_lastFrame);
        return;
    case kEnq:
        // The poll that brings the count to 0 is already answered as ready: with BusyNext(2) the
        // first ENQ reads 0x04 and the second 0.
        if (m_busyPolls > 0 && --m_busyPolls == 0) m_a = 0;
        SendFrame(std::string(1, char(m_a)) + char(m_b), false);
        return;
    case kDc1: SendFrame(std::string(1, char(m_c | (m_cashier ? kCashierBit : 0))) + 'p', false); return;
    case kErrorStatus: {
        char code[3];
        // Two hexadecimal digits, but values above 9 continue with the characters after '9': 41
        // becomes "29" and 46 becomes "2>".
        std::snprintf(code, sizeof code, "%c%c", '0' + m_errorCode / 16, '0' + m_errorCode % 16);
        const uint8_t cc = uint8_t(m_c | (m_cashier ? kCashierBit : 0));
        SendFrame(std::string(1, char(m_a)) + char(m_b) + char(cc) + "00" + code + (m_openDocument ? '1' : '0'), true);
        // Reading the error status consumes it. Status B goes from 0x50 back to 0x40, while a
        // condition such as 0x41 is left for "e" to clear.
        m_errorCode = 0;
        m_c &= uint8_t(~kErrorBit);
        if (m_b & 0x10) m_b = 0x40;
        return;
    }
    default: Violation("byte out of turn"); return;
    }
}

// The text is recorded before any fault, so refused commands show up in Commands() too. Each fault
// returns before Handle, so the command is not carried out and at most one fault is spent on it.
void SparkSim::OnCommand(const std::string& text) {
    m_commands.push_back(text);
    // A memory failure is reported to the command it came with, then cleared.
    if (m_b & 0x20) m_b = 0x40;
    if (m_nakNext) {
        m_nakNext = false;
        SendControl(kNak);
        return;
    }
    if (m_busyNext > 0) {
        m_busyPolls = m_busyNext;
        m_busyNext = 0;
        Trouble(0x04, 0x40);
        return;
    }
    if (m_memoryNext) {
        m_memoryNext = false;
        Trouble(0, 0x60);
        return;
    }
    // "e" passes through without using up the fault, since it is the command that clears
    // conditions.
    if (m_conditionNext && text != "e") {
        m_conditionNext = false;
        Trouble(0, 0x41);
        return;
    }
    for (auto f = m_failOnce.begin(); f != m_failOnce.end(); ++f)
        if (Starts(text, f->first.c_str())) {
            // The code is read before the erase, which invalidates f; returning at once keeps the
            // loop from advancing it. Prefixes are tried in map order, so "9" wins over "91".
            m_errorCode = f->second;
            m_failOnce.erase(f);
            m_c |= kErrorBit;
            Trouble(0, 0x50);
            return;
        }
    bool answered = false;
    const int code = Handle(text, answered);
    if (code != 0) {
        m_errorCode = code;
        m_c |= kErrorBit;
        Trouble(0, 0x50);
        return;
    }
    if (!answered) {
        SendControl(kAck, m_ackDelay);
        m_ackDelay = {};
    }
}

// The text has at least one character, as OnByte accepts no shorter frame. Wrong field widths are
// recorded as violations, yet the command usually still goes on.
int SparkSim::Handle(const std::string& text, bool& answered) {
    if (text == "S1") {
        SendFrame(InfoBlock(), true);
        answered = true;
        return 0;
    }
    if (text == "e") {
        m_b &= uint8_t(~0x03);
        return 0;
    }
    if (Starts(text, "W  ")) {
        if (text.size() != 9) Violation("access password width");
        if (std::atoi(text.c_str() + 3) != m_access) return 41;
        // Good for one use: the next "o" command or return line spends it.
        m_accessGiven = true;
        return 0;
    }
    if (Starts(text, "o")) {
        if (text.size() != 8) Violation("cashier fields");
        if (!m_accessGiven) return 41;
        if (Number(text, 1, 2) != m_deviceNumber) Violation("device number");
        m_accessGiven = false;
        return 0;
    }
    if (Starts(text, "5")) {
        if (text.size() != 6) Violation("cashier password width");
        if (Number(text, 1, 5) != m_cashierPassword) return 41;
        m_cashier = true;
        return 0;
    }
    if (text == "6") {
        m_cashier = false;
        return 0;
    }
    if (text == "7") {
        // A cancelled receipt joins the closed ones but does not advance the receipt number. With
        // nothing open the command is simply accepted.
        if (m_openDocument) {
            m_receipt.cancelled = true;
            m_receipts.push_back(m_receipt);
            m_receipt = SparkReceipt{};
        }
        m_openDocument = false;
        return 0;
    }
    if (text == "3" || text == "t" || text == "w") return 0;
    if (Starts(text, "PG") || Starts(text, "PF")) {
        if (text.size() != 8) Violation("clock fields");
        (Starts(text, "PG") ? m_date : m_time) = text.substr(2);
        return 0;
    }
    // The casts matter where char is signed: 0xE0 would otherwise compare as a negative number and
    // never match.
    if (text.size() == 3 && uint8_t(text[0]) == 0x49 && uint8_t(text[1]) == 0xE0) {
        if (!m_cashier) return 46;
        m_reports.push_back(text[2] == 0x58 ? "X" : text[2] == 0x5A ? "Z" : "?");
        return 0;
    }
    if (Starts(text, "91") || Starts(text, "90")) {
        if (text.size() != 13 || text[2] != '8') Violation("cash fields");
        m_cash.push_back(text);
        return 0;
    }
    // One prefix character, price (8), quantity (8) and department (2) make 19; the rest is the
    // name, which may be empty. A shorter line falls through to the unknown command.
    if ((text[0] == ' ' || text[0] == 'd') && text.size() >= 19) {
        if (!m_cashier) return 46;
        if (text[0] == 'd') {
            if (!m_accessGiven) Violation("return line without the access password");
            m_accessGiven = false;
        }
        SparkLine line;
        line.prefix = text[0];
        line.price = Number(text, 1, 8);
        line.quantity = Number(text, 9, 8);
        line.department = int(Number(text, 17, 2));
        line.name = text.substr(19);
        m_receipt.lines.push_back(line);
        m_openDocument = true;
        return 0;
    }
    if (Starts(text, "q")) {
        if (!m_openDocument) return 90;
        m_receipt.discounts.push_back(text);
        return 0;
    }
    if ((Starts(text, "1") && text.size() == 2) || Starts(text, "f") || Starts(text, "2")) {
        if (!m_openDocument) return 90;
        m_receipt.payments.push_back(text);
        // A single-kind close, or payments until the receipt's total is covered.
        long long total = 0, paid = 0;
        // Hundredths times thousandths, so dividing by 1000 gives hundredths, truncated per line:
        // 1999 * 1500 / 1000 = 2998.
        for (const SparkLine& l : m_receipt.lines) total += l.price * l.quantity / 1000;
        for (const std::string& d : m_receipt.discounts) total += (d[1] == '-' ? -1 : 1) * Number(d, 2, 10);
        for (const std::string& p : m_receipt.payments)
            if (p.size() == 12) paid += Number(p, 2, 10);
        // A two-character command or an "f" with a zero amount closes the receipt whatever was
        // paid. Otherwise payments add up: against 2998, 2000 leaves it open and a further 998
        // closes it.
        const bool single = text.size() == 2 || (text[0] == 'f' && Number(text, 2, 10) == 0);
        if (!single && text.size() != 12) Violation("payment fields");
        const bool closes = single || paid >= total;
        if (closes) {
            m_receipts.push_back(m_receipt);
            m_receipt = SparkReceipt{};
            m_openDocument = false;
            ++m_receiptNumber;
        }
        return 0;
    }
    Violation("unknown command " + text);
    return 49;
}

}  // namespace sim
