/*
 * Plays a fiscal printer for tests: it collects host bytes into command frames or short status
 * requests, changes the printer model and sends an answer frame. OnByte finds the frame
 * boundaries, OnCommand checks the frame and splits its text into fields, and Handle applies them
 * and returns a result code and answer fields. While the printer is set busy, a command is still
 * carried out at once, but its answer is held until a status request finds the count at zero. The
 * modem lines live in an object of their own, shared with the port under test.
 */
#include "tests/sim/felixrf/felixrf_sim.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/text.h"

namespace sim {

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kStx = 0x02, kEtx = 0x03, kDle = 0x10, kFs = 0x1C;

// Adds up the bytes and writes the lower 16 bits as four hex digits, low byte first: a sum of
// 0x0234 becomes "3402".
std::string Sum(const std::string& bytes) {
    unsigned sum = 0;
    for (char c : bytes) sum += uint8_t(c);
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X", sum & 0xFF, (sum >> 8) & 0xFF);
    return text;
}

std::string Hex(unsigned byte) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", byte & 0xFF);
    return text;
}

// A missing field reads as empty text, which atoi and atof turn into 0.
std::string F(const std::vector<std::string>& f, size_t i) { return i < f.size() ? f[i] : std::string(); }

}  // namespace

// The flags are atomic because they are read and written without m_lock.
class FelixRfSim::ModemLines : public ISerialLines {
public:
    // While follows is set, DSR copies each DTR change at once, so the host sees a ready printer
    // as soon as it raises DTR.
    void SetDtr(bool on) override {
        dtr = on;
        if (follows) dsr = on;
    }
    void SetRts(bool) override {}
    bool Read(unsigned& lines) override {
        lines = dsr ? kLineDsr : 0;
        return true;
    }
    std::atomic<bool> dtr{false}, dsr{false}, follows{true};
};

FelixRfSim::FelixRfSim(PtyPair& pty, const std::string& password)
    : m_pty(pty), m_password(password), m_lines(std::make_shared<ModemLines>()) {}

FelixRfSim::~FelixRfSim() = default;

// The caller shares ownership, so the lines stay valid for a port that outlives the simulator.
std::shared_ptr<ISerialLines> FelixRfSim::Lines() { return m_lines; }

// ---- state ---------------------------------------------------------------------------------------

void FelixRfSim::SetFactoryNumber(const std::string& number) { std::lock_guard l(m_lock); m_factory = number; }
void FelixRfSim::SetClock(const std::string& ddmmyy, const std::string& hhmm) {
    std::lock_guard l(m_lock);
    m_date = ddmmyy;
    m_time = hhmm;
}
void FelixRfSim::SetShiftOpen(bool open) { std::lock_guard l(m_lock); m_shiftOpen = open; }
void FelixRfSim::SetReceiptNumber(int number) { std::lock_guard l(m_lock); m_receiptNumber = number; }
bool FelixRfSim::ShiftOpen() { std::lock_guard l(m_lock); return m_shiftOpen; }
bool FelixRfSim::DocumentOpen() { std::lock_guard l(m_lock); return m_documentOpen; }
std::vector<RfDocument> FelixRfSim::Documents() { std::lock_guard l(m_lock); return m_documents; }
std::vector<std::string> FelixRfSim::Printed() { std::lock_guard l(m_lock); return m_printed; }
std::vector<int> FelixRfSim::Reports() { std::lock_guard l(m_lock); return m_reports; }
std::vector<std::string> FelixRfSim::Cash() { std::lock_guard l(m_lock); return m_cash; }
std::string FelixRfSim::Clock() { std::lock_guard l(m_lock); return m_date + " " + m_time; }
int FelixRfSim::Cancels() { std::lock_guard l(m_lock); return m_cancels; }
std::vector<std::string> FelixRfSim::Commands() { std::lock_guard l(m_lock); return m_commands; }
std::vector<std::string> FelixRfSim::RawFrames() { std::lock_guard l(m_lock); return m_raw; }
int FelixRfSim::StatusRequests() { std::lock_guard l(m_lock); return m_statusRequests; }
bool FelixRfSim::Dtr() { return m_lines->dtr; }

// Switching off drops DSR at once, and later DTR changes leave it low. Switching on again has no
// effect on DSR until the next SetDtr.
void FelixRfSim::SetDsrFollowsDtr(bool on) {
    m_lines->follows = on;
    if (!on) m_lines->dsr = false;
}
void FelixRfSim::SetSilent(bool silent) { m_loop.SetSilent(silent); }
void FelixRfSim::LoseNextCommand() { std::lock_guard l(m_lock); m_lose = true; }
void FelixRfSim::FailOnce(int command, int result) { std::lock_guard l(m_lock); m_failOnce[command] = result; }

void FelixRfSim::BusyFor(int statusRequests) { std::lock_guard l(m_lock); m_busy = statusRequests; }
void FelixRfSim::SetDateRepeat(bool on) { std::lock_guard l(m_lock); m_dateRepeat = on; }

// ---- link ----------------------------------------------------------------------------------------

void FelixRfSim::Send(const std::string& bytes) { m_loop.Send(bytes); }

void FelixRfSim::Violation(const std::string& what) { m_violations->Report(what); }

// Goes out low byte first: an open shift alone is 0x0800 and appears as "0008", open and busy as
// "0028".
uint16_t FelixRfSim::StatusWord(bool busy) const { return uint16_t((m_shiftOpen ? 0x0800 : 0) | (busy ? 0x2000 : 0)); }

std::string FelixRfSim::Frame(bool status, int command, int result, const std::string& data) {
    // The busy bit appears in status frames alone; a command's answer does not carry it.
    const uint16_t word = StatusWord(status && m_busy != 0);
    std::string f = status ? std::string{char(kDle), '0', '0'} : std::string(1, char(kStx));
    // The data must already end each of its fields with FS, as Handle does. The sum covers
    // everything from the first byte through ETX.
    f += m_password + Hex(unsigned(command)) + char(kFs) + Hex(word & 0xFF) + Hex(word >> 8) + char(kFs) +
         Hex(unsigned(result)) + char(kFs) + "00" + char(kFs) + data + char(kEtx);
    return f + Sum(f);
}

void FelixRfSim::OnByte(uint8_t c) {
    if (m_rx.empty()) {
        if (c != kStx && c != kDle) {
            Violation("stray byte " + std::to_string(c));
            return;
        }
    }
    m_rx.push_back(char(c));
    // The first byte decides the kind: DLE starts a request of two bytes with no sum, STX a
    // command frame.
    if (uint8_t(m_rx[0]) == kDle) {
        if (m_rx.size() < 2) return;
        const bool request = m_rx[1] == '0';
        m_rx.clear();
        if (!request) {
            Violation("unknown DLE request");
            return;
        }
        ++m_statusRequests;
        // Counted down before the status is built: after BusyFor(2) the first request reports busy
        // and the second idle. A negative count is left alone and so stays busy.
        if (m_busy > 0) --m_busy;
        Send(Frame(true, 0, 0, ""));
        // The held answer goes out right behind the idle status. The exchange empties m_held so
        // that it is sent once, and sending through m_faults lets a prepared delay or split apply
        // to it.
        if (m_busy == 0 && !m_held.empty()) m_faults.Send(m_loop, std::exchange(m_held, std::string()));
        return;
    }
    // A frame ends four sum digits after ETX, so ETX is looked for five places from the end. There
    // is no stuffing, so a 0x03 inside the text would also end the frame four bytes later.
    if (m_rx.size() < 6 || uint8_t(m_rx[m_rx.size() - 5]) != kEtx) return;
    const std::string frame = m_rx;
    // Cleared before the frame is handled, so the next byte starts a new one.
    m_rx.clear();
    OnCommand(frame);
}

void FelixRfSim::OnCommand(const std::string& frame) {
    m_raw.push_back(frame);
    const std::string body = frame.substr(0, frame.size() - 4);
    // A frame with a wrong sum gets no answer at all, so the host runs into its own timeout.
    if (Sum(body) != frame.substr(frame.size() - 4)) {
        Violation("wrong sum from the host");
        return;
    }
    // Recorded, but the command is still handled.
    if (!m_lines->dtr) Violation("frame while DTR is low");
    // Comes after the sum check, so a damaged frame does not use up the request, and before
    // m_commands, so the lost command is not listed there.
    if (std::exchange(m_lose, false)) return;
    // The shortest body is nine bytes: STX, four password characters, '>', two of text and ETX.
    // The size test stands before body[5] to keep that index in range. A password that isn't four
    // characters long matches no frame.
    if (body.substr(1, 4) != m_password || body.size() < 9 || body[5] != '>') {
        Violation("wrong password or layout");
        return;
    }
    // Skips the six bytes up to and including '>' and drops the ETX at the end.
    const std::string text = Cp866ToCp1251(body.substr(6, body.size() - 7));
    m_commands.push_back(text);
    std::vector<std::string> parts;
    size_t pos = 0;
    // FS ends a field and does not separate two, so a command without fields is just its number
    // and one FS. Text after the last FS is reported and left out of the fields.
    for (size_t fs; (fs = text.find(char(kFs), pos)) != std::string::npos; pos = fs + 1)
        parts.push_back(text.substr(pos, fs - pos));
    if (pos != text.size() || parts.empty()) Violation("command text not ended by FS: " + text);
    // Leading zeros don't matter, "05" is command 5. Without any field the number is -1, which
    // Handle reports as unknown.
    const int number = parts.empty() ? -1 : std::atoi(parts[0].c_str());
    const std::vector<std::string> fields(parts.begin() + (parts.empty() ? 0 : 1), parts.end());
    int result = 0;
    std::string data;
    const auto fail = m_failOnce.find(number);
    if (fail != m_failOnce.end()) {
        // The prepared result replaces the command: Handle is skipped, so no printer state
        // changes.
        result = fail->second;
        m_failOnce.erase(fail);
    } else {
        data = Handle(number, fields, result);
    }
    std::string answer = Frame(false, number, result, data);
    // Changes the last sum digit to another valid hex digit, so the frame keeps its form and fails
    // on the sum alone.
    if (m_faults.TakeCorrupt()) answer.back() = answer.back() == '0' ? '1' : '0';
    // The command has already taken effect here; just the answer waits. A further command while
    // busy overwrites the held answer.
    if (m_busy != 0) {
        m_held = answer;
        return;
    }
    m_faults.Send(m_loop, std::move(answer));
}

std::string FelixRfSim::Handle(int number, const std::vector<std::string>& f, int& result) {
    // Both helpers set the result code themselves, so a caller just returns. With count tested
    // first, a wrong number of fields takes precedence over a missing document.
    auto needDocument = [&] {
        if (!m_documentOpen) result = 13;
        return m_documentOpen;
    };
    auto count = [&](size_t n) {
        if (f.size() == n) return true;
        Violation("command " + std::to_string(number) + " with " + std::to_string(f.size()) + " fields");
        result = 1;
        return false;
    };
    const std::string fs(1, char(kFs));
    switch (number) {
    case 24: return count(0) ? m_factory + fs : "";
    case 28: return count(0) ? m_date + fs + m_time + fs : "";
    case 15:
        if (!count(3)) return "";
        // Opening an open shift is answered with 41 and leaves it open.
        if (m_shiftOpen) result = 41;
        m_shiftOpen = true;
        return "";
    case 0:
        if (!count(7)) return "";
        // An open document is reported before a closed shift, so 13 wins if both apply.
        if (m_documentOpen) {
            result = 13;
            return "";
        }
        if (!m_shiftOpen) {
            result = 37;
            return "";
        }
        m_documentOpen = true;
        m_document = RfDocument{};
        m_document.kind = std::atoi(F(f, 0).c_str());
        m_document.number = m_receiptNumber;
        // Tells the host the number, which is used up only when command 4 closes the document;
        // after a cancel the next document gets the same one.
        return std::to_string(m_receiptNumber) + fs;
    case 1:
        if (count(8) && needDocument()) m_document.goods.push_back(f);
        return "";
    case 5:
        if (count(3) && needDocument()) m_document.discounts.push_back(f);
        return "";
    case 2: {
        if (!count(0) || !needDocument()) return "";
        double total = 0;
        // Sums the third field of each goods line, then subtracts discounts whose first field is
        // "01" and adds the others. Goods of 10.00 and 5.50 with an "01" entry of 1.00 give
        // "14.50".
        for (const auto& g : m_document.goods) total += std::atof(F(g, 2).c_str());
        for (const auto& d : m_document.discounts)
            total += (F(d, 0) == "01" ? -1 : 1) * std::atof(F(d, 2).c_str());
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", total);
        return text + fs;
    }
    case 3:
        if (!count(3) || !needDocument()) return "";
        m_document.payments.emplace_back(std::atoi(F(f, 0).c_str()), F(f, 1));
        // Echoes the amount as sent and a fixed "0.00"; no balance is worked out from the goods.
        return F(f, 1) + fs + "0.00" + fs;
    case 4:
        if (!count(0) || !needDocument()) return "";
        m_documents.push_back(m_document);
        m_documentOpen = false;
        ++m_receiptNumber;
        return "";
    case 6: count(0); return "";
    case 7:
        if (!count(0) || !needDocument()) return "";
        m_documentOpen = false;
        ++m_cancels;
        return "";
    case 9: case 18: case 19:
        if (!count(0)) return "";
        if (m_documentOpen) {
            result = 13;
            return "";
        }
        m_reports.push_back(number);
        // All three reports are refused during a document, but number 19 alone closes the shift.
        if (number == 19) m_shiftOpen = false;
        return "";
    case 11:
        if (!count(2)) return "";
        // The first attempt is answered with 57 and changes nothing; the repeated command sets the
        // clock, and its values are not compared with the first ones. After that a new change has
        // to be repeated again.
        if (m_dateRepeat && !m_dateAsked) {
            m_dateAsked = true;
            result = 57;
            return "";
        }
        m_dateAsked = false;
        m_date = F(f, 0);
        m_time = F(f, 1);
        return "";
    case 16: case 17:
        if (!count(1)) return "";
        if (!m_shiftOpen) {
            result = 37;
            return "";
        }
        // The amount stays text as the host sent it, with the sign showing the direction: "12.50"
        // in command 16 becomes "+12.50".
        m_cash.push_back((number == 16 ? "+" : "-") + F(f, 0));
        return "";
    case 31:
        // Keeps the last of the four fields, and needs neither an open document nor an open shift.
        if (count(4)) m_printed.push_back(F(f, 3));
        return "";
    default:
        Violation("unknown command " + std::to_string(number));
        result = 6;
        return "";
    }
}

}  // namespace sim
