/*
 * Plays a fiscal printer for tests: bytes from the host drive a link state machine, a complete
 * command frame changes the printer model, and the test reads the result through locked getters.
 * OnByte checks and unstuffs a frame, OnFrame strips the access password, and Handle carries the
 * command out and yields the answer. That answer is ready before the host asks for it and waits in
 * m_answer until the host has sent EOT and acknowledged the printer's ENQ. Reports advance with
 * the host's state polls and not with time, so a test sets their length as a number of polls.
 */
#include "tests/sim/felixfb/felixfb_sim.h"

#include <cstdio>

#include "common/text.h"

namespace sim {

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kStx = 0x02, kEtx = 0x03, kEot = 0x04, kEnq = 0x05, kAck = 0x06, kDle = 0x10, kNak = 0x15;
constexpr uint8_t kWrongMode = 102, kClosed = 154, kUnknown = 122, kConfirm = 22;

// Reads past the end give 0, so parsers can look at optional trailing bytes without a length
// check.
uint8_t U8(const std::string& s, size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; }

// Packs two decimal digits per byte, most significant first: Bcd(1234, 2) gives 0x12 0x34. Digits
// that don't fit are dropped from the front, so Bcd(12345, 2) gives 0x23 0x45.
std::string Bcd(uint64_t value, size_t bytes) {
    std::string out(bytes, '\0');
    for (size_t i = bytes; i-- > 0;) {
        const unsigned two = unsigned(value % 100);
        value /= 100;
        out[i] = char(((two / 10) << 4) | (two % 10));
    }
    return out;
}

// Reverse of Bcd: 0x12 0x34 gives 1234. Nibbles above 9 are not rejected, and bytes beyond the end
// count as 00.
uint64_t BcdValue(const std::string& s, size_t pos, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v * 100 + (U8(s, pos + i) >> 4) * 10 + (U8(s, pos + i) & 0x0F);
    return v;
}

// Puts DLE before each DLE or ETX in the data, so that a bare ETX can mark the end of the frame.
std::string Stuff(const std::string& bytes) {
    std::string out;
    for (char c : bytes) {
        if (uint8_t(c) == kDle || uint8_t(c) == kEtx) out.push_back(char(kDle));
        out.push_back(c);
    }
    return out;
}

}  // namespace

// The password is kept in its wire form, so OnFrame can compare it with the first two payload
// bytes directly.
FelixFbSim::FelixFbSim(PtyPair& pty, uint16_t accessPassword, long adminPassword)
    : m_pty(pty), m_access(Bcd(accessPassword, 2)), m_adminPassword(adminPassword) {}

// m_loop is the last member declared and so the first destroyed, while the state its callback uses
// still exists. Keep it last when adding members.
FelixFbSim::~FelixFbSim() = default;

// ---- state ---------------------------------------------------------------------------------------

void FelixFbSim::SetFactoryNumber(uint32_t number) { std::lock_guard l(m_lock); m_factory = number; }
void FelixFbSim::SetReceiptNumber(int number) { std::lock_guard l(m_lock); m_receiptNumber = number; }
// Bypasses the password check of command 'V' and leaves m_modePassword and any running report
// countdown as they are.
void FelixFbSim::SetMode(uint8_t mode, uint8_t submode) {
    std::lock_guard l(m_lock);
    m_mode = mode;
    m_submode = submode;
}
void FelixFbSim::SetClock(int year, int month, int day, int hour, int minute, int second) {
    std::lock_guard l(m_lock);
    const int c[6] = {year, month, day, hour, minute, second};
    std::copy(c, c + 6, m_clock);
}
void FelixFbSim::SetDrawerCash(uint64_t units) { std::lock_guard l(m_lock); m_drawer = units; }
void FelixFbSim::SetCashier(uint8_t number) { std::lock_guard l(m_lock); m_cashier = number; }
// Replaces whatever receipt was in progress. The quantity of 1000 thousandths is one whole unit.
void FelixFbSim::LeaveReceiptOpen() {
    std::lock_guard l(m_lock);
    m_receiptOpen = true;
    m_receipt = AtolReceipt{};
    m_receipt.lines.push_back(AtolLine{'R', 100, 1000, 1, 0});
}
uint8_t FelixFbSim::Mode() { std::lock_guard l(m_lock); return m_mode; }
uint8_t FelixFbSim::Submode() { std::lock_guard l(m_lock); return m_submode; }
long FelixFbSim::ModePassword() { std::lock_guard l(m_lock); return m_modePassword; }
bool FelixFbSim::ReceiptOpen() { std::lock_guard l(m_lock); return m_receiptOpen; }
std::vector<AtolReceipt> FelixFbSim::Receipts() { std::lock_guard l(m_lock); return m_receipts; }
std::vector<std::string> FelixFbSim::Printed() { std::lock_guard l(m_lock); return m_printed; }
std::vector<std::string> FelixFbSim::Reports() { std::lock_guard l(m_lock); return m_reports; }
std::vector<std::string> FelixFbSim::Display() { std::lock_guard l(m_lock); return m_display; }
uint64_t FelixFbSim::DrawerCash() { std::lock_guard l(m_lock); return m_drawer; }
int FelixFbSim::DrawerOpened() { std::lock_guard l(m_lock); return m_drawerOpened; }
int FelixFbSim::Cancels() { std::lock_guard l(m_lock); return m_cancels; }
std::string FelixFbSim::Clock() {
    std::lock_guard l(m_lock);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", m_clock[0], m_clock[1], m_clock[2], m_clock[3],
                  m_clock[4], m_clock[5]);
    return text;
}
std::vector<std::string> FelixFbSim::Commands() { std::lock_guard l(m_lock); return m_commands; }
std::vector<std::string> FelixFbSim::RawFrames() { std::lock_guard l(m_lock); return m_raw; }

void FelixFbSim::SetSilent(bool silent) { m_loop.SetSilent(silent); }
// Keyed by the command byte: a second call for the same command replaces the first, while
// different commands wait independently.
void FelixFbSim::FailOnce(uint8_t command, uint8_t error) { std::lock_guard l(m_lock); m_failOnce[command] = error; }
void FelixFbSim::AnswerOnce(uint8_t command, const std::string& answer) {
    std::lock_guard l(m_lock);
    m_answerOnce[command] = answer;
}

// Read when a report starts, so a change does not affect a report that is already running.
void FelixFbSim::SetReportPolls(int polls) { std::lock_guard l(m_lock); m_reportPolls = polls; }
void FelixFbSim::PaperOutInNextReport() { std::lock_guard l(m_lock); m_paperOut = true; }
// There is no way back: from here on State stops counting down, also for a report already in
// progress.
void FelixFbSim::ReportNeverEnds() { std::lock_guard l(m_lock); m_neverEnds = true; }
void FelixFbSim::SetDateNeedsConfirm(bool on) { std::lock_guard l(m_lock); m_confirmDate = on; }

// ---- link ----------------------------------------------------------------------------------------

void FelixFbSim::Send(const std::string& bytes) { m_loop.Send(bytes); }

void FelixFbSim::Violation(const std::string& what) { m_violations->Report(what); }

// The check byte is the XOR of the stuffed data and the ETX, without the STX. The plain success
// answer 'U' 0 becomes 02 55 00 03 56, as 55 ^ 00 ^ 03 = 56.
std::string FelixFbSim::AnswerFrame(const std::string& data) {
    std::string body = Stuff(data) + char(kEtx);
    uint8_t x = 0;
    for (char c : body) x ^= uint8_t(c);
    return std::string(1, char(kStx)) + body + char(x);
}

void FelixFbSim::OnByte(uint8_t c) {
    // The host starts over with ENQ whenever it gave up on an exchange.
    if (c == kEnq && m_link != Link::Frame) {
        m_link = Link::Frame;
        m_rx.clear();
        Send(std::string(1, char(kAck)));
        return;
    }
    switch (m_link) {
    case Link::Idle: Violation("byte " + std::to_string(c) + " without ENQ"); return;
    case Link::Frame:
        // The host may repeat ENQ if it missed the ACK; until STX arrives each one is acknowledged
        // again.
        if (c == kEnq && m_rx.empty()) {
            Send(std::string(1, char(kAck)));
            return;
        }
        if (m_rx.empty() && c != kStx) {
            Violation("byte " + std::to_string(c) + " before STX");
            return;
        }
        m_rx.push_back(char(c));
        // The previous byte was an unescaped ETX, so this one is the check byte. Testing this
        // before the control characters lets the check byte itself be 0x03 or 0x10.
        if (m_etx) {
            const std::string frame = m_rx;
            m_rx.clear();
            m_etx = m_escaped = false;
            uint8_t x = 0;
            // Covers everything after STX up to and including ETX, with the stuffing bytes still
            // in place. The frame is recorded before the comparison, so RawFrames also holds
            // frames that fail it.
            for (size_t i = 1; i + 1 < frame.size(); ++i) x ^= uint8_t(frame[i]);
            m_raw.push_back(frame);
            if (x != c) {
                Violation("wrong check from the host");
                Send(std::string(1, char(kNak)));
                // After a NAK the host has to begin again with ENQ; a frame sent straight away is
                // reported byte by byte as data without ENQ.
                m_link = Link::Idle;
                return;
            }
            std::string payload;
            bool esc = false;
            // The bound leaves out ETX and the check byte. A DLE is dropped and the byte after it
            // kept whatever it is, so 10 10 becomes a single 10.
            for (size_t i = 1; i + 2 < frame.size(); ++i) {
                if (!esc && uint8_t(frame[i]) == kDle) {
                    esc = true;
                    continue;
                }
                esc = false;
                payload.push_back(frame[i]);
            }
            // The command runs right after this ACK, before the host has fetched the answer. A
            // host that gives up now and repeats the command has it carried out twice.
            Send(std::string(1, char(kAck)));
            m_link = Link::Eot;
            OnFrame(payload);
            return;
        }
        // The STX is stored but takes no part in the escape tracking below.
        if (m_rx.size() == 1) return;
        // An escaped byte loses its special meaning, so in 10 10 03 the second DLE is data and the
        // ETX does end the frame.
        if (m_escaped) m_escaped = false;
        else if (c == kDle) m_escaped = true;
        else if (c == kEtx) m_etx = true;
        return;
    case Link::Eot:
        // A wrong byte is reported and the state kept, so the right byte can still follow; ENQ is
        // already handled at the top.
        if (c != kEot) {
            Violation("expected EOT, got " + std::to_string(c));
            return;
        }
        m_link = Link::Invite;
        Send(std::string(1, char(kEnq)));
        return;
    case Link::Invite:
        if (c != kAck) {
            Violation("expected ACK to the printer's ENQ, got " + std::to_string(c));
            return;
        }
        m_link = Link::AnswerAck;
        m_answerResends = 0;
        {
            std::string frame = AnswerFrame(m_answer);
            // The last byte is the check byte, and XOR with a nonzero value is sure to change it.
            // m_answer stays intact, so a resend after the host's NAK is correct.
            if (m_faults.TakeCorrupt()) frame.back() = char(frame.back() ^ 0x5A);
            m_faults.Send(m_loop, frame);
        }
        return;
    case Link::AnswerAck:
        if (c == kAck) {
            Send(std::string(1, char(kEot)));
            m_link = Link::Idle;
        } else if (c == kNak && ++m_answerResends <= 3) {
            Send(AnswerFrame(m_answer));
        } else {
            Violation("expected ACK to the answer, got " + std::to_string(c));
        }
        return;
    }
}

void FelixFbSim::OnFrame(const std::string& payload) {
    // A wrong password is recorded, but the command is still carried out and answered.
    if (payload.substr(0, 2) != m_access) Violation("wrong access password");
    // The min keeps substr from throwing on a payload shorter than the password; the command is
    // then empty and answered with kUnknown.
    const std::string command = payload.substr(std::min<size_t>(2, payload.size()));
    m_commands.push_back(command);
    m_answer = command.empty() ? Ok(kUnknown) : Handle(command);
}

// ---- printer -------------------------------------------------------------------------------------

std::string FelixFbSim::Status() {
    // Fixed layout of 24 bytes; positions not filled below stay zero. Numbers are BCD, while mode
    // and submode share a byte with the mode in the low half: mode 3, submode 2 gives 0x23.
    std::string s(24, '\0');
    s[0] = 'D';
    s[1] = Bcd(m_cashier, 1)[0];
    s[3] = Bcd(m_clock[0] % 100, 1)[0];
    s[4] = Bcd(m_clock[1], 1)[0];
    s[5] = Bcd(m_clock[2], 1)[0];
    s[6] = Bcd(m_clock[3], 1)[0];
    s[7] = Bcd(m_clock[4], 1)[0];
    s[8] = Bcd(m_clock[5], 1)[0];
    s.replace(10, 4, Bcd(m_factory, 4));
    s[17] = char(m_mode | (m_submode << 4));
    s.replace(18, 2, Bcd(uint64_t(m_receiptNumber), 2));
    s[22] = char(m_receiptOpen ? 1 : 0);
    return s;
}

// One state poll: a running report moves on.
std::string FelixFbSim::State() {
    // With two polls, an X report answers 0x22 and then 0x02. A Z report goes through mode 7 with
    // a fresh countdown before it returns to mode 3, so its polls show 0x23, 0x17, 0x17, 0x03.
    if (m_pollsLeft > 0 && !m_neverEnds) {
        if (--m_pollsLeft == 0) {
            if (m_mode == 3 && m_submode == 2) {
                m_mode = 7;
                m_submode = 1;
                m_pollsLeft = m_runningPolls;
            } else {
                m_submode = 0;
                if (m_mode == 7) m_mode = 3;
                // Paper runs out at the very end of a report, after the Z report's mode 7 stage,
                // and the request is then used up.
                if (m_paperOut) {
                    m_flags = 1;
                    m_paperOut = false;
                }
            }
        }
    }
    std::string s{'U', char(m_mode | (m_submode << 4)), char(m_flags)};
    // Cleared after the answer is built, so the paper flag shows up in one poll and is gone in the
    // next.
    if (m_pollsLeft == 0) m_flags = 0;
    return s;
}

// Commands with a flags byte come in two forms: 1 asks whether the command would be accepted, 0
// carries it out through run. The trial form checks length and mode alone, so conditions inside
// run, such as an open receipt or enough cash, show up just in the real one.
std::string FelixFbSim::TwoPhase(const std::string& c, size_t size, const std::function<std::string()>& run) {
    if (c.size() != size) {
        Violation("command " + std::to_string(U8(c, 0)) + " of " + std::to_string(c.size()) + " bytes");
        return Ok(kUnknown);
    }
    if (U8(c, 1) == 1) return m_mode == 1 ? Ok() : Ok(kWrongMode);
    if (U8(c, 1) != 0) Violation("flags byte " + std::to_string(U8(c, 1)));
    return m_mode == 1 ? run() : Ok(kWrongMode);
}

std::string FelixFbSim::Handle(const std::string& c) {
    const uint8_t code = U8(c, 0);
    // Prepared answers and errors replace the command: it is taken off the list and changes no
    // printer state. If both are set for one code, the prepared answer serves the first command
    // and the error the next.
    const auto once = m_answerOnce.find(code);
    if (once != m_answerOnce.end()) {
        const std::string answer = once->second;
        m_answerOnce.erase(once);
        return answer;
    }
    const auto fail = m_failOnce.find(code);
    if (fail != m_failOnce.end()) {
        const uint8_t error = fail->second;
        m_failOnce.erase(fail);
        return Ok(error);
    }
    switch (code) {
    case '?': return Status();
    case 'E': return State();
    case 'H':
        // The mode can't be left while a report counts down, so after ReportNeverEnds a started
        // report blocks this for good.
        if (m_pollsLeft > 0) return Ok(kWrongMode);
        m_mode = 0;
        m_submode = 0;
        m_modePassword = 0;
        return Ok();
    case 'V': {
        if (c.size() != 6) break;
        const long password = long(BcdValue(c, 2, 4));
        // A mode can be entered only from mode 0, so the host has to send 'H' before switching
        // from one mode to another.
        if (m_mode != 0) return Ok(kWrongMode);
        // Just modes 2 and 3 compare the password; others accept whatever is sent, and
        // ModePassword shows what it was.
        if ((U8(c, 1) == 2 || U8(c, 1) == 3) && password != m_adminPassword) return Ok(kErrWrongPassword);
        m_mode = U8(c, 1);
        m_modePassword = password;
        return Ok();
    }
    case 'L':
        m_printed.push_back(Cp866ToCp1251(c.substr(1)));
        return Ok();
    case 'R': case 'W':
        // Both carry price and quantity as five BCD bytes each. 'W' is one byte shorter, without
        // the department, which U8 then reads as 0.
        return TwoPhase(c, code == 'R' ? 13 : 12, [&] {
            m_receiptOpen = true;
            m_receipt.lines.push_back(AtolLine{char(code), BcdValue(c, 2, 5), BcdValue(c, 7, 5), U8(c, 12), 0});
            return Ok();
        });
    case 'C':
        return TwoPhase(c, 10, [&] {
            if (!m_receiptOpen) return Ok(kClosed);
            // The amount goes into the price field, with no quantity or department.
            m_receipt.lines.push_back(AtolLine{'C', BcdValue(c, 5, 5), 0, 0, U8(c, 4)});
            return Ok();
        });
    case 0x99:
        return TwoPhase(c, 8, [&] {
            if (!m_receiptOpen) return Ok(kClosed);
            m_receipt.payments.emplace_back(U8(c, 2), BcdValue(c, 3, 5));
            return Ok();
        });
    case 'J':
        return TwoPhase(c, 8, [&] {
            if (!m_receiptOpen) return Ok(kClosed);
            // The number is used up on closing, so a cancelled receipt leaves no gap. Only
            // payments of type 1 raise the drawer cash, and the payments are not compared with the
            // lines.
            m_receipt.number = m_receiptNumber++;
            for (const auto& [type, amount] : m_receipt.payments)
                if (type == 1) m_drawer += amount;
            m_receipts.push_back(m_receipt);
            m_receipt = AtolReceipt{};
            m_receiptOpen = false;
            return Ok();
        });
    case 'Y':
        if (!m_receiptOpen) return Ok(kClosed);
        m_receipt = AtolReceipt{};
        m_receiptOpen = false;
        ++m_cancels;
        return Ok();
    case 'I': case 'O':
        return TwoPhase(c, 7, [&] {
            const uint64_t amount = BcdValue(c, 2, 5);
            // Checked before the subtraction, as the unsigned m_drawer would otherwise wrap to a
            // huge value.
            if (code == 'O' && amount > m_drawer) return Ok(kErrNoCash);
            m_drawer = code == 'I' ? m_drawer + amount : m_drawer - amount;
            return Ok();
        });
    case 'g':
        if (c.size() != 2) break;
        if (m_mode != 2) return Ok(kWrongMode);
        m_reports.push_back("X" + std::to_string(U8(c, 1)));
        m_submode = 2;
        m_pollsLeft = m_reportPolls;
        return Ok();
    case 'Z':
        if (m_mode != 3) return Ok(kWrongMode);
        m_reports.push_back("Z");
        m_submode = 2;
        m_pollsLeft = m_reportPolls;
        // Kept for State, which starts a second countdown of the same length when the Z report
        // enters mode 7.
        m_runningPolls = m_reportPolls;
        return Ok();
    case 'd':
        if (c.size() != 4) break;
        // The first date is answered with kConfirm and leaves the clock alone; the next one sets
        // it, without being compared with the first. The following change needs two commands
        // again.
        if (m_confirmDate && !m_dateAsked) {
            m_dateAsked = true;
            return Ok(kConfirm);
        }
        m_dateAsked = false;
        m_clock[2] = int(BcdValue(c, 1, 1)), m_clock[1] = int(BcdValue(c, 2, 1)), m_clock[0] = 2000 + int(BcdValue(c, 3, 1));
        return Ok();
    case 'K':
        if (c.size() != 4) break;
        m_clock[3] = int(BcdValue(c, 1, 1)), m_clock[4] = int(BcdValue(c, 2, 1)), m_clock[5] = int(BcdValue(c, 3, 1));
        return Ok();
    case 0x91:
        if (c.size() != 4) break;
        switch (U8(c, 1)) {
        case 0x11:
            return Ok() + Bcd(m_clock[2], 1) + Bcd(m_clock[1], 1) + Bcd(m_clock[0] % 100, 1) + Bcd(m_clock[3], 1) +
                   Bcd(m_clock[4], 1) + Bcd(m_clock[5], 1);
        case 0x16: return Ok() + Bcd(m_factory, 4);
        // Seven BCD bytes hold 14 digits; Bcd drops anything above that.
        case 0x0A: return Ok() + Bcd(m_drawer, 7);
        default: return Ok(108);
        }
    case 0x80: ++m_drawerOpened; return Ok();
    // Kept as received, without the code page conversion that 'L' applies.
    case '.': m_display.push_back(c.substr(1)); return Ok();
    default: break;
    }
    // Known commands of a wrong length also end up here through break.
    Violation("unknown command " + std::to_string(code) + " of " + std::to_string(c.size()) + " bytes");
    return Ok(kUnknown);
}

}  // namespace sim
