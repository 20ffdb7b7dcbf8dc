/*
 * Plays a fiscal printer byte by byte and keeps the state that a test sets up and reads back.
 * OnByte runs the ENQ, ACK and NAK handshake, gathers a frame and passes the checked message to
 * OnFrame, which lets Handle work out the answer and sends it through m_faults. Handle refuses in
 * a fixed order: wrong length, planned error, paper, then the printer's own mode and receipt
 * state. The answer stays in m_unacked until the host has acknowledged every copy sent. Setters
 * and getters of printer state lock m_lock; the handlers work on the same fields and take no lock
 * themselves.
 */
#include "tests/sim/shtrihfr/shtrihfr_sim.h"

#include <cstdio>

namespace sim {

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kStx = 0x02, kEnq = 0x05, kAck = 0x06, kNak = 0x15;

// An index past the end reads as zero, so an empty message yields command code 0 instead of an
// invalid access.
uint8_t U8(const std::string& s, size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; }

// Walks from the highest byte down, shifting the value up each time: bytes 10 27 00 00 00 (hex)
// give 0x2710, which is 10000.
uint64_t Le(const std::string& s, size_t pos, size_t width) {
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | U8(s, pos + i);
    return v;
}

// Low byte first, and whatever does not fit in width is dropped: 300 in two bytes goes out as 2C
// 01 (hex).
void PutLe(std::string& out, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

// XOR of the length byte and the message, without the STX. For the message 6B 46 it is 02 ^ 6B ^
// 46 = 2F (hex).
uint8_t Lrc(const std::string& message) {
    uint8_t x = uint8_t(message.size());
    for (char c : message) x ^= uint8_t(c);
    return x;
}

// The length travels in one byte, so a message must not exceed 255 bytes.
std::string Frame(const std::string& message) {
    std::string f{char(kStx), char(message.size())};
    return f + message + char(Lrc(message));
}

// A text field: up to its first zero byte.
std::string Field(const std::string& s, size_t pos, size_t width) {
    // substr throws when pos lies beyond the end, hence the check first.
    std::string f = pos < s.size() ? s.substr(pos, width) : std::string();
    // Without a zero byte find gives npos, and the whole field is kept.
    return f.substr(0, f.find('\0'));
}

// Fallback texts for command 0x6B, looked up after those set with SetDescription.
const std::map<uint8_t, const char*>& Descriptions() {
    static const std::map<uint8_t, const char*> texts = {
        {kSimNoCash, "Не хватает наличности в кассе"},
        {kSimReceiptOpen, "Открыт чек - операция невозможна"},
        {kSimNoReceipt, "Чек не открыт"},
        {kSimBusy, "Идет печать предыдущей команды"},
        {kSimWaitContinue, "Ожидание команды продолжения печати"},
        {kSimNoPaper, "Нет чековой ленты"},
        {kSimBadMode, "Команда не поддерживается в данном режиме"},
        {kSimUnknown, "Команда не поддерживается"},
    };
    return texts;
}

// Commands that missing paper or a pending continue blocks. 0xB0 has to stay out of the list, as
// it is the command that ends the wait; 0x88 is out too, so a receipt can be cancelled without
// paper.
bool PrintCommand(uint8_t code) {
    switch (code) {
    case 0x17: case 0x40: case 0x41: case 0x42: case 0x50: case 0x51: case 0x80: case 0x82: case 0x85:
    case 0x86: case 0x87: case 0x8C: case 0x8D: return true;
    default: return false;
    }
}

}  // namespace

// m_loop is the last member declared, so its callback finds the state it uses already constructed,
// and it is destroyed before that state. A new field that OnByte needs must be declared above it.
ShtrihSim::ShtrihSim(PtyPair& pty) : m_pty(pty) {}

ShtrihSim::~ShtrihSim() = default;

// ---- state ---------------------------------------------------------------------------------------

void ShtrihSim::SetFactoryNumber(uint32_t number) { std::lock_guard l(m_lock); m_factory = number; }
void ShtrihSim::SetDocumentNumber(int number) { std::lock_guard l(m_lock); m_document = number; }
void ShtrihSim::SetMode(uint8_t mode) { std::lock_guard l(m_lock); m_mode = mode; }
void ShtrihSim::SetDrawerCash(uint64_t units) { std::lock_guard l(m_lock); m_drawer = units; }
void ShtrihSim::SetOperator(uint8_t number) { std::lock_guard l(m_lock); m_operator = number; }
void ShtrihSim::SetClock(int year, int month, int day, int hour, int minute, int second) {
    std::lock_guard l(m_lock);
    // The order year, month, day, hour, minute, second is relied on by Clock, Status and commands
    // 0x21 and 0x23, which index m_clock directly. The clock does not advance by itself.
    const int c[6] = {year, month, day, hour, minute, second};
    std::copy(c, c + 6, m_clock);
}
uint8_t ShtrihSim::Mode() { std::lock_guard l(m_lock); return m_mode; }
bool ShtrihSim::ReceiptOpen() { std::lock_guard l(m_lock); return m_receiptOpen; }
// Returns a copy made under the lock. Once the receipt is closed or cancelled this is a blank one.
ShtrihReceipt ShtrihSim::OpenReceipt() { std::lock_guard l(m_lock); return m_receipt; }
std::vector<ShtrihReceipt> ShtrihSim::Receipts() { std::lock_guard l(m_lock); return m_receipts; }
std::vector<std::string> ShtrihSim::Tape() { std::lock_guard l(m_lock); return m_tape; }
std::vector<std::string> ShtrihSim::ControlTape() { std::lock_guard l(m_lock); return m_control; }
std::vector<uint8_t> ShtrihSim::Reports() { std::lock_guard l(m_lock); return m_reports; }
uint64_t ShtrihSim::DrawerCash() { std::lock_guard l(m_lock); return m_drawer; }
int ShtrihSim::DrawerOpened() { std::lock_guard l(m_lock); return m_drawerOpened; }
int ShtrihSim::Shift() { std::lock_guard l(m_lock); return m_shift; }
std::string ShtrihSim::Clock() {
    std::lock_guard l(m_lock);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", m_clock[0], m_clock[1], m_clock[2], m_clock[3],
                  m_clock[4], m_clock[5]);
    return text;
}

std::vector<std::string> ShtrihSim::Requests() { std::lock_guard l(m_lock); return m_requests; }
std::vector<uint8_t> ShtrihSim::Codes() {
    std::lock_guard l(m_lock);
    std::vector<uint8_t> codes;
    for (const std::string& r : m_requests) codes.push_back(U8(r, 0));
    return codes;
}
size_t ShtrihSim::Enqs() { std::lock_guard l(m_lock); return m_enqs; }

// Wins over the built-in text for the same code. It is sent exactly as given, whereas a built-in
// text gets a zero byte appended.
void ShtrihSim::SetDescription(uint8_t code, const std::string& text) {
    std::lock_guard l(m_lock);
    m_descriptions[code] = text;
}
void ShtrihSim::SetSilent(bool silent) { m_loop.SetSilent(silent); }
// Holds one error for a command: a second call before the first is used replaces it.
void ShtrihSim::FailOnce(uint8_t command, uint8_t error) { std::lock_guard l(m_lock); m_failOnce[command] = error; }
void ShtrihSim::SetPaperOut(bool out) {
    std::lock_guard l(m_lock);
    // Paper back after a refusal: the printer waits for the command to continue.
    if (m_paperOut && !out && m_paperRefusals > 0) m_waitContinue = true;
    m_paperOut = out;
    // Counting restarts with the outage. If no print command is refused before the paper returns,
    // the count is still zero and the printer does not wait for a continue.
    if (out) m_paperRefusals = 0;
}
void ShtrihSim::SetPaperOutSubmode(uint8_t submode) { std::lock_guard l(m_lock); m_paperSubmode = submode; }
// With nth = 1 the next such command already finds the paper gone. Commands refused for their
// length or by FailOnce return before the countdown and do not count.
void ShtrihSim::RunOutOfPaperAt(uint8_t command, int nth) {
    std::lock_guard l(m_lock);
    m_paperAtCode = command;
    m_paperAtCount = nth;
    m_paperRefusals = 0;
}
int ShtrihSim::PaperRefusals() { std::lock_guard l(m_lock); return m_paperRefusals; }
// Takes effect at the next PrintDone, not for a print already counted down.
void ShtrihSim::SetPrintingPolls(int n) { std::lock_guard l(m_lock); m_printingPolls = n; }

// Used up by the first answer to that command; OnFrame erases the entry.
void ShtrihSim::DelayAnswerTo(uint8_t command, std::chrono::milliseconds delay) {
    std::lock_guard l(m_lock);
    m_delays[command] = delay;
}
void ShtrihSim::SetNakAlways(bool on) { std::lock_guard l(m_lock); m_nakAlways = on; }
void ShtrihSim::AckEnqs(int n) { std::lock_guard l(m_lock); m_ackEnqs = n; }

// ---- link ----------------------------------------------------------------------------------------

void ShtrihSim::Queue(const std::string& bytes, std::chrono::milliseconds delay) { m_loop.Send(bytes, delay); }

void ShtrihSim::Violation(const std::string& what) { m_violations->Report(what); }

// An empty m_rx means the link is between frames and the byte is a control byte. Once STX is
// stored, every byte belongs to the frame, so a 0x05 inside the data is not taken for ENQ.
void ShtrihSim::OnByte(uint8_t c) {
    if (m_rx.empty()) {
        switch (c) {
        case kEnq:
            ++m_enqs;
            if (!m_unacked.empty()) {
                Queue(m_unacked);  // the host did not get the answer: again
                // Two copies now need two ACKs: m_copies goes 1 to 2 here, and m_unacked is
                // cleared when it has come back to 0.
                ++m_copies;
            } else if (m_ackEnqs > 0) {
                // Busy: m_asked is not set, so the host has to send ENQ again until NAK comes.
                --m_ackEnqs;
                Queue(std::string(1, char(kAck)));
            } else {
                m_asked = true;
                Queue(std::string(1, char(kNak)));
            }
            return;
        case kAck:
            // Every copy of an answer gets its own acknowledgement.
            if (m_copies == 0) Violation("ACK without an answer");
            else if (--m_copies == 0) m_unacked.clear();
            return;
        case kNak:
            if (m_unacked.empty()) {
                Violation("NAK without an answer");
            } else {
                Queue(m_unacked);  // in place of the refused copy
            }
            return;
        case kStx:
            // The frame is recorded as a violation but still collected and carried out.
            if (!m_asked) Violation("command frame not asked for with ENQ");
            break;
        default: Violation("stray byte " + std::to_string(c)); return;
        }
    }
    m_rx.push_back(char(c));
    // A whole frame is STX, length, message and LRC, that is the length plus 3. A message of 5
    // bytes is complete at the 8th byte. Below two bytes the length is not known yet.
    if (m_rx.size() < 2 || m_rx.size() < size_t(U8(m_rx, 1)) + 3) return;
    const std::string message = m_rx.substr(2, U8(m_rx, 1));
    const uint8_t lrc = U8(m_rx, m_rx.size() - 1);
    // Cleared ahead of the checks, so that after any outcome the next byte is read as a control
    // byte.
    m_rx.clear();
    m_asked = false;
    if (Lrc(message) != lrc) {
        Violation("wrong LRC from the host");
        Queue(std::string(1, char(kNak)));
        return;
    }
    if (m_nakAlways) {
        // The host may repeat the frame right after this NAK, without a new ENQ.
        m_asked = true;
        Queue(std::string(1, char(kNak)));
        return;
    }
    // The acknowledgement is queued before OnFrame queues the answer, the order in which the host
    // expects them.
    Queue(std::string(1, char(kAck)));
    OnFrame(message);
}

// Replaces any earlier answer still unacknowledged and starts its copy count at one.
void ShtrihSim::OnFrame(const std::string& message) {
    m_requests.push_back(message);
    const std::string answer = Frame(Handle(message));
    // Stored before the damage below, so a repeat after NAK or ENQ carries the right LRC.
    m_unacked = answer;
    m_copies = 1;
    std::string wire = answer;
    // XOR with a non-zero value always changes the byte, and the last byte of a frame is its LRC.
    if (m_faults.TakeCorrupt()) wire.back() = char(wire.back() ^ 0x5A);
    std::chrono::milliseconds late{0};
    const auto delay = m_delays.find(U8(message, 0));
    if (delay != m_delays.end()) {
        late = delay->second;
        m_delays.erase(delay);
    }
    m_faults.Send(m_loop, std::move(wire), late);
}

// ---- printer -------------------------------------------------------------------------------------

std::string ShtrihSim::Answer(uint8_t code, uint8_t error, const std::string& data) {
    // The command code is echoed first, then the error, zero for success. Refusals carry no data.
    return std::string{char(code), char(error)} + data;
}

// Reading the status changes it: each call spends one printing poll. Paper out hides a pending
// continue, and both hide printing, whose count stands still meanwhile.
std::string ShtrihSim::ShortStatus(uint8_t code) {
    uint8_t submode = 0;
    if (m_paperOut) submode = m_paperSubmode;
    else if (m_waitContinue) submode = 3;
    else if (m_printingLeft > 0) {
        --m_printingLeft;
        submode = 5;
    }
    // Fourteen data bytes after code and error, 16 in all: operator at index 2, two zeros, mode at
    // 5, submode at 6, then nine zeros.
    std::string d{char(m_operator)};
    PutLe(d, 0, 2);
    d.push_back(char(m_mode));
    d.push_back(char(submode));
    d += std::string(9, '\0');
    return Answer(code, 0, d);
}

std::string ShtrihSim::Status(uint8_t code) {
    // Goes through ShortStatus for the submode, so a full status also spends a printing poll.
    std::string a = ShortStatus(code);
    const uint8_t submode = U8(a, 6);
    // Grows the 16-byte short answer to 48 bytes. The indexes below count from the command code at
    // 0.
    a.resize(48, '\0');
    a[11] = char(m_document & 0xFF);
    a[12] = char((m_document >> 8) & 0xFF);
    a[15] = char(m_mode);
    a[16] = char(submode);
    a[25] = char(m_clock[2]);
    a[26] = char(m_clock[1]);
    // The year goes out as two digits: 2024 becomes 24.
    a[27] = char(m_clock[0] % 100);
    a[28] = char(m_clock[3]);
    a[29] = char(m_clock[4]);
    a[30] = char(m_clock[5]);
    for (size_t i = 0; i < 4; ++i) a[32 + i] = char((m_factory >> (8 * i)) & 0xFF);
    a[36] = char(m_shift & 0xFF);
    a[37] = char((m_shift >> 8) & 0xFF);
    return a;
}

// Sets the count afresh, dropping polls left over from the previous print.
void ShtrihSim::PrintDone() { m_printingLeft = m_printingPolls; }

// Sizes include the code and the 4-byte password, so 5 means a command without data. 0x6B has no
// password: just its code and the error asked about.
bool ShtrihSim::LengthFits(const std::string& m) {
    const uint8_t code = U8(m, 0);
    switch (code) {
    case 0x10: case 0x11: case 0x40: case 0x41: case 0x42: case 0x88: case 0x89: case 0x8C: case 0xB0:
        return m.size() == 5;
    case 0x17: return m.size() == 46;
    case 0x1A: case 0x28: case 0x8D: return m.size() == 6;
    case 0x21: case 0x22: case 0x23: return m.size() == 8;
    case 0x50: case 0x51: return m.size() == 10;
    case 0x6B: return m.size() == 2;
    case 0x80: case 0x82:
        // 60 is 5 bytes of header, 15 of numbers and 40 of text. The longer form, 62 to 120 bytes,
        // must end with a zero byte.
        return m.size() == 60 || (m.size() > 61 && m.size() <= 120 && m.back() == '\0');
    case 0x85: return m.size() == 71;
    case 0x86: case 0x87: return m.size() == 54;
    default: return false;
    }
}

// The length check comes first because the cases below cut fields at fixed places. Refusals return
// before the command has changed the receipt, the drawer or the mode.
std::string ShtrihSim::Handle(const std::string& m) {
    const uint8_t code = U8(m, 0);
    if (!LengthFits(m)) {
        Violation("command " + std::to_string(code) + " of " + std::to_string(m.size()) + " bytes");
        return Answer(code, kSimUnknown);
    }
    const auto fail = m_failOnce.find(code);
    if (fail != m_failOnce.end()) {
        const uint8_t error = fail->second;
        m_failOnce.erase(fail);
        // Makes the next status show submode 5 once, unless a paper state hides it, to match the
        // busy error just given.
        if (error == kSimBusy) m_printingLeft = 1;
        return Answer(code, error);
    }
    // m_paperAtCode starts at -1, which no command code equals. After firing, the count goes below
    // zero and does not fire again. A print command that triggers this is itself refused just
    // below.
    if (code == m_paperAtCode && --m_paperAtCount == 0) {
        m_paperOut = true;
        m_paperRefusals = 0;
    }
    if (PrintCommand(code)) {
        if (m_paperOut) {
            ++m_paperRefusals;
            return Answer(code, kSimNoPaper);
        }
        if (m_waitContinue) return Answer(code, kSimWaitContinue);
    }
    // Skips the code and password, or the code alone for 0x6B. LengthFits has made sure that many
    // bytes are there.
    const std::string d = m.substr(code == 0x6B ? 1 : 5);
    switch (code) {
    case 0x10: return ShortStatus(code);
    case 0x11: return Status(code);
    case 0x17: {
        const std::string text = Field(d, 1, 40);
        // The two bits are independent: a flag byte of 3 puts the line on both tapes.
        if (U8(d, 0) & 2) m_tape.push_back(text);
        if (U8(d, 0) & 1) m_control.push_back(text);
        PrintDone();
        return Answer(code, 0, std::string(1, char(m_operator)));
    }
    case 0x1A: {
        std::string v{char(m_operator)};
        PutLe(v, U8(d, 0) == 241 ? m_drawer : 0, 6);
        return Answer(code, 0, v);
    }
    case 0x21:
        if (m_mode != kModeShiftClosed) return Answer(code, kSimBadMode);
        m_clock[3] = U8(d, 0), m_clock[4] = U8(d, 1), m_clock[5] = U8(d, 2);
        return Answer(code, 0);
    case 0x22:
        if (m_mode != kModeShiftClosed) return Answer(code, kSimBadMode);
        // The date takes two steps: 0x23 must repeat the same three bytes. A different date leaves
        // the mode waiting, where 0x21 and 0x22 are refused.
        m_pendingDate = d;
        m_mode = kModeConfirmDate;
        return Answer(code, 0);
    case 0x23:
        if (m_mode != kModeConfirmDate || d != m_pendingDate) return Answer(code, kSimBadMode);
        // Day, month, year in the message, the year counted from 2000: 24 gives 2024.
        m_clock[2] = U8(d, 0), m_clock[1] = U8(d, 1), m_clock[0] = 2000 + U8(d, 2);
        m_mode = kModeShiftClosed;
        return Answer(code, 0);
    case 0x28: ++m_drawerOpened; return Answer(code, 0);
    case 0x40: case 0x42: case 0x8C:
        if (m_receiptOpen) return Answer(code, kSimReceiptOpen);
        m_reports.push_back(code);
        PrintDone();
        return Answer(code, 0);
    case 0x41:
        if (m_receiptOpen) return Answer(code, kSimReceiptOpen);
        // A shift over 24 hours passes this check, and closing it is what lets 0x8D open receipts
        // again.
        if (m_mode == kModeShiftClosed) return Answer(code, kSimBadMode);
        m_reports.push_back(code);
        m_mode = kModeShiftClosed;
        ++m_shift;
        PrintDone();
        return Answer(code, 0);
    case 0x50: case 0x51: {
        if (m_receiptOpen) return Answer(code, kSimReceiptOpen);
        const uint64_t amount = Le(d, 0, 5);
        // Checked before the subtraction, which would wrap in an unsigned value. With 1000 in the
        // drawer, taking 1500 is refused and both drawer and document number stay as they were.
        if (code == 0x51 && amount > m_drawer) return Answer(code, kSimNoCash);
        m_drawer = code == 0x50 ? m_drawer + amount : m_drawer - amount;
        // The first cash movement opens a closed shift.
        if (m_mode == kModeShiftClosed) m_mode = kModeShiftOpen;
        ++m_document;
        PrintDone();
        std::string a{char(m_operator)};
        PutLe(a, uint64_t(m_document), 2);
        return Answer(code, 0, a);
    }
    case 0x6B: {
        // A text from the test comes first, then the built-in table, then a generic text with the
        // number.
        const auto own = m_descriptions.find(U8(d, 0));
        if (own != m_descriptions.end()) return Answer(code, 0, own->second);
        const auto text = Descriptions().find(U8(d, 0));
        std::string t = text != Descriptions().end() ? text->second : "Ошибка " + std::to_string(U8(d, 0));
        return Answer(code, 0, t + '\0');
    }
    case 0x80: case 0x82: case 0x86: case 0x87: {
        if (!m_receiptOpen) return Answer(code, kSimNoReceipt);
        ShtrihLine line;
        line.command = code;
        if (code == 0x80 || code == 0x82) {
            line.quantity = Le(d, 0, 5);
            line.amount = Le(d, 5, 5);
            line.department = U8(d, 10);
            // The longest message leaves 100 bytes here, the last being the zero, hence 99.
            line.text = Field(d, 15, 99);
        } else {
            line.amount = Le(d, 0, 5);
            line.text = Field(d, 9, 40);
        }
        m_receipt.lines.push_back(line);
        PrintDone();
        return Answer(code, 0, std::string(1, char(m_operator)));
    }
    case 0x85: {
        if (!m_receiptOpen) return Answer(code, kSimNoReceipt);
        m_receipt.cash = Le(d, 0, 5);
        m_receipt.credit = Le(d, 5, 5);
        m_receipt.cheque = Le(d, 10, 5);
        m_receipt.card = Le(d, 15, 5);
        m_receipt.number = ++m_document;
        // Receipts of another kind leave the drawer untouched, and so do the non-cash payments.
        if (m_receipt.kind == 0) m_drawer += m_receipt.cash;
        // The copy must be stored before the open receipt is blanked.
        m_receipts.push_back(m_receipt);
        m_receipt = ShtrihReceipt{};
        m_receiptOpen = false;
        m_mode = kModeShiftOpen;
        PrintDone();
        std::string a{char(m_operator)};
        PutLe(a, 0, 5);  // change
        return Answer(code, 0, a);
    }
    // The cancelled receipt is not added to m_receipts, and neither the document number nor the
    // drawer moves.
    case 0x88:
        if (!m_receiptOpen) return Answer(code, kSimNoReceipt);
        m_receipt = ShtrihReceipt{};
        m_receiptOpen = false;
        m_mode = kModeShiftOpen;
        return Answer(code, 0);
    // Reads the open receipt without changing it, so the host may ask repeatedly.
    case 0x89: {
        if (!m_receiptOpen) return Answer(code, kSimNoReceipt);
        uint64_t total = 0;
        for (const ShtrihLine& l : m_receipt.lines)
            total = l.command == 0x86 ? total - l.amount : total + l.amount;
        std::string a{char(m_operator)};
        PutLe(a, total, 5);
        return Answer(code, 0, a);
    }
    case 0x8D:
        if (m_receiptOpen) return Answer(code, kSimReceiptOpen);
        // A closed shift is accepted here; closing or cancelling the receipt then leaves the mode
        // at shift open.
        if (m_mode == kModeDayOver) return Answer(code, kSimBadMode);
        m_receiptOpen = true;
        m_receipt = ShtrihReceipt{};
        m_receipt.kind = U8(d, 0);
        m_mode = kModeReceipt;
        return Answer(code, 0, std::string(1, char(m_operator)));
    case 0xB0:
        m_waitContinue = false;
        return Answer(code, 0, std::string(1, char(m_operator)));
    // LengthFits already turns away codes it does not list, so this is reached when a code is
    // added there without a case here.
    default: return Answer(code, kSimUnknown);
    }
}

}  // namespace sim
