/*
 * Carries one command at a time to the cashier program and turns its CR-ended answer into a result
 * code and hook calls. SendCommand goes through Run, which sends the line and waits on m_answer;
 * meanwhile the socket's thread runs OnReceive, which cuts lines out of the buffer and passes them
 * to Dispatch. Dispatch calls the hooks and leaves the result in m_result, guarded by m_lock. The
 * poll thread uses the same path, but gives way to a device command that holds work.
 */
#include "server/external/tarvis/tarvis.h"

#include <charconv>
#include <chrono>

#include "common/fault_point.h"
#include "common/timeouts.h"
#include "server/devkit/fiscal_receipt.h"

namespace {

constexpr size_t kLastErrorChars = 255;
constexpr size_t kFactoryChars = 10;

// A text field within its width, without trailing blanks.
std::string TextField(const std::string& s, size_t width) {
    std::string t = s.substr(0, width);
    const size_t end = t.find_last_not_of(' ');
    // A text of blanks only has no last non-blank character, so everything is erased.
    t.erase(end == std::string::npos ? 0 : end + 1);
    return t;
}

// Numbers that do not parse count as 0, as the program's own readers do.
long Integer(const std::string& s) {
    // from_chars skips no blanks itself and leaves v untouched on failure, hence the loop and the
    // starting 0. It stops at the first foreign character: "12abc" gives 12, "abc" gives 0.
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end && *p == ' ') ++p;
    long v = 0;
    std::from_chars(p, end, v);
    return v;
}

double Decimal(const std::string& s) {
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end && *p == ' ') ++p;
    // from_chars does not accept a leading plus. It also ignores the locale, so the decimal sign
    // is always a point: "12,50" reads as 12.
    if (p < end && *p == '+') ++p;
    double v = 0;
    std::from_chars(p, end, v, std::chars_format::general);
    return v;
}

// Takes the piece after index separators. For "12:30", index 1 starts at position 3 and gives 30,
// while index 2 finds no second colon and gives the fallback. Index 0 never uses the fallback: an
// empty text gives 0.
uint16_t Part(const std::string& text, size_t index, char separator, uint16_t fallback) {
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) {
        start = text.find(separator, start);
        if (start == std::string::npos) return fallback;
        ++start;
    }
    const long v = Integer(text.substr(start, text.find(separator, start) - start));
    // A value that does not fit 16 bits becomes 0 instead of wrapping: 70000 gives 0, not 4464.
    return v < 0 || v > 65535 ? 0 : uint16_t(v);
}

// Searching backwards from position 0 can match only at the start, so a long line is not scanned.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

CashierHistoryRecord ParseCashierHistory(const std::string& fields) {
    CashierHistoryRecord r;
    const std::vector<std::string> f = devkit::TabFields(fields);
    // Gives null past the last field, so a short line fills what it has: with six fields,
    // everything up to operation is set and the factory number stays empty.
    auto at = [&](size_t i) -> const std::string* { return i < f.size() ? &f[i] : nullptr; };
    if (auto s = at(0)) r.number = int(Integer(*s));
    if (auto s = at(1)) {
        const std::string d = TextField(*s, 32);
        r.date.year = Part(d, 0, '-', 1900);
        r.date.month = Part(d, 1, '-', 1);
        r.date.day = Part(d, 2, '-', 1);
    }
    if (auto s = at(2)) {
        const std::string t = TextField(*s, 32);
        r.date.hour = Part(t, 0, ':', 0);
        r.date.minute = Part(t, 1, ':', 0);
        r.date.second = Part(t, 2, ':', 0);
    }
    // The cancel bit is left in both documentType and operation; the receiver masks it.
    if (auto s = at(3)) r.documentType = int(Integer(*s));
    if (auto s = at(4)) r.receipt = int(Integer(*s));
    if (auto s = at(5)) r.operation = int(Integer(*s));
    if (auto s = at(6)) r.code = TextField(*s, 18);
    if (auto s = at(7)) r.name = TextField(*s, 60);
    if (auto s = at(8)) r.price = Decimal(*s);
    if (auto s = at(9)) r.q = Decimal(*s);
    if (auto s = at(10)) r.sum = Decimal(*s);
    if (auto s = at(11)) r.department = int(Integer(*s));
    if (auto s = at(12)) r.flag = int(Integer(*s));
    if (auto s = at(13)) r.discountValue = Decimal(*s);
    if (auto s = at(14)) r.discountSum = Decimal(*s);
    if (auto s = at(15)) r.client = TextField(*s, 13);
    if (auto s = at(16)) r.operatorId = int(Integer(*s));
    if (auto s = at(17)) r.factoryNumber = TextField(*s, kFactoryChars);
    if (auto s = at(18)) r.mark1 = TextField(*s, 120);
    if (auto s = at(19)) r.mark2 = TextField(*s, 120);
    return r;
}

CashierPluRecord ParseCashierPlu(const std::string& fields) {
    CashierPluRecord r;
    const std::vector<std::string> f = devkit::TabFields(fields);
    auto at = [&](size_t i) -> const std::string* { return i < f.size() ? &f[i] : nullptr; };
    if (auto s = at(0)) r.code = TextField(*s, 18);
    if (auto s = at(1)) r.barCode = TextField(*s, 18);
    if (auto s = at(2)) r.name = TextField(*s, 60);
    if (auto s = at(3)) r.price = Decimal(*s);
    if (auto s = at(4)) r.department = Decimal(*s);
    if (auto s = at(5)) r.discount = Decimal(*s);
    if (auto s = at(6)) r.q = Decimal(*s);
    if (auto s = at(7)) r.sq = Decimal(*s);
    if (auto s = at(8)) r.dq = Decimal(*s);
    if (auto s = at(9)) r.taxGroup = int(Integer(*s));
    if (auto s = at(10)) r.group = int(Integer(*s));
    // Any non-zero number counts as set, so locked and noDiscount hold just 0 or 1.
    if (auto s = at(11)) r.locked = Integer(*s) != 0;
    if (auto s = at(12)) r.noDiscount = Integer(*s) != 0;
    if (auto s = at(13)) r.marked = int(Integer(*s));
    if (auto s = at(14)) r.markType = int(Integer(*s));
    return r;
}

CashierClientRecord ParseCashierClient(const std::string& fields) {
    CashierClientRecord r;
    const std::vector<std::string> f = devkit::TabFields(fields);
    auto at = [&](size_t i) -> const std::string* { return i < f.size() ? &f[i] : nullptr; };
    if (auto s = at(0)) r.code = TextField(*s, 13);
    if (auto s = at(1)) r.name = TextField(*s, 40);
    if (auto s = at(2)) r.discount = Decimal(*s);
    if (auto s = at(3)) r.credit = Decimal(*s);
    if (auto s = at(4)) r.third = Decimal(*s);
    if (auto s = at(5)) r.text = TextField(*s, 40);
    return r;
}

bool CCashierLineBuffer::Append(const char* data, size_t length) {
    // The test refuses a chunk that would exactly fill the buffer: with 4000 characters pending,
    // 95 more are taken and 96 are not.
    if (m_pending.size() + length >= kCapacity) return false;
    m_pending.append(data, length);
    return true;
}

std::vector<std::string> CCashierLineBuffer::TakeLines() {
    std::vector<std::string> lines;
    size_t start = 0;
    // From "OK:\rHIST" this takes "OK:" and leaves "HIST" for the next read to complete.
    for (size_t cr; (cr = m_pending.find('\r', start)) != std::string::npos; start = cr + 1)
        lines.push_back(m_pending.substr(start, cr - start));
    m_pending.erase(0, start);
    return lines;
}

CCashier::CCashier() = default;

// Serves a link used on its own. A derived device must have done both steps in its own destructor,
// because its overrides no longer exist here.
CCashier::~CCashier() {
    StopPolling();
    Destroy();
}

void CCashier::StartPolling(CWorkGate& requests) {
    // A second start while the thread exists does nothing. The flag and the gate pointer are set
    // before the thread begins, since Poll reads both; the gate must outlive the poll.
    if (m_poll.joinable()) return;
    FaultPoint("device.threads");   // a test sees a device's own threads start
    m_stop = false;
    m_requests = &requests;
    m_poll = std::thread([this] { Poll(); });
}

// The flag is set before the event, so the woken poll sees it and leaves. The join waits for a
// command in progress, and calling this from the poll thread itself would wait for ever. A
// repeated call finds nothing to join.
void CCashier::StopPolling() {
    m_stop = true;
    m_stopEvent.Set();
    if (m_poll.joinable()) m_poll.join();
}

void CCashier::Poll() {
    const auto period = Timeout("tarvis.poll", std::chrono::milliseconds(1000));
    while (!m_stop) {
        // The wait doubles as the pause between polls, so a stop need not sit out the period.
        const bool stopped = m_stopEvent.Wait(period);
        m_stopEvent.Reset();
        if (stopped || m_stop) continue;
        // A device that is ending polls no more (without waiting for the gate): its next device
        // polls; once it has ended, this poll ends.
        CWorkGate::Pass inHand = m_requests->TryEnter();
        if (!inHand) {
            if (m_requests->Closed()) return;
            continue;
        }
        // A device command that reads or loads in several steps has the link meanwhile.
        std::unique_lock busy(work, std::try_to_lock);
        if (!busy) continue;
        try {
            // The result is not needed: records have already gone to the hooks, and after a
            // failure the next period asks again.
            SendCommand("GET_HISTORY\r");
        } catch (const std::exception& e) {
            // An exception leaving the thread's function would end the whole process.
            ReportLinkError(e.what());
        }
    }
}

int CCashier::SendCommand(const char* text) {
    if (!text) return kCashierDone;
    // The three listed results mean that no answer came; an "ERROR:" line or a refused record is
    // still an answer.
    return m_answers.Keep(Run(text), {kCashierUnreachable, kCashierLinkError, kCashierTimeout});
}

int CCashier::Run(const char* text) {
    // Keeps the poll and commands that do not hold work, such as GET_FNUMBER, from mixing their
    // results and line counts.
    std::lock_guard command(m_command);
    int result = kCashierDone;
    if (!Ping()) {
        result = kCashierUnreachable;
    } else if (state != kConnected && !Connect()) {
        result = kCashierLinkError;
    } else {
        {
            std::lock_guard lock(m_lock);
            m_result = kCashierDone;
            m_historyLines = 0;
            // A late answer's unfinished tail belongs to no command any more.
            m_lines.Clear();
        }
        // Must happen before Send: a quick answer could otherwise set the event first and have it
        // wiped, leaving the command to time out.
        m_answer.Reset();
        const std::string line(text);
        if (!Send(line.data(), line.size())) {
            Disconnect();
            result = kCashierLinkError;
        } else if (!m_answer.Wait(Timeout("tarvis.answer", std::chrono::milliseconds(3000)))) {
            // A late answer would be taken for the next command's: start that one on a fresh link.
            result = kCashierTimeout;
            Disconnect();
        } else {
            std::lock_guard lock(m_lock);
            result = m_result;
        }
    }
    m_answer.Set();
    return result;
}

// Lines are taken out under m_lock but dispatched without it, because Dispatch locks the same
// mutex and the hooks may do slow database work.
void CCashier::OnReceive(const char* data, size_t length) {
    std::vector<std::string> lines;
    bool kept = false;
    {
        std::lock_guard lock(m_lock);
        kept = m_lines.Append(data, length);
        if (kept) lines = m_lines.TakeLines();
    }
    if (!kept) {
        // m_answer is not set here, so the command goes on waiting.
        ReportLinkError("Ошибка. Переполнение буфера приема");
        return;
    }
    for (const std::string& line : lines) {
        try {
            Dispatch(line);
        } catch (const std::exception& e) {
            // A hook that throws counts as a refused record; the lines after it are still
            // dispatched.
            ReportLinkError(e.what());
            std::lock_guard lock(m_lock);
            m_result = kCashierHistoryRefused;
        }
    }
    bool answered = false;
    {
        std::lock_guard lock(m_lock);
        // A read ending in half a line leaves the buffer non-empty, so the command waits on until
        // the rest has come and been handled.
        answered = m_lines.Empty();
    }
    if (answered) m_answer.Set();
}

void CCashier::OnClose(int index) {
    // Read before the base call, which may change it: only a close that really took a connected
    // link down may end the waiting command.
    const bool wasConnected = state == kConnected;
    CClientSocket::OnClose(index);
    if (index != 0 || !wasConnected || state != kDisconnected) return;
    {
        std::lock_guard lock(m_lock);
        m_result = kCashierLinkError;
        m_lines.Clear();
    }
    m_answer.Set();
}

void CCashier::Dispatch(const std::string& line) {
    int result = -1;   // -1: the line means nothing
    if (StartsWith(line, "HISTORY:")) {
        {
            std::lock_guard lock(m_lock);
            ++m_historyLines;
        }
        const std::string fields = line.substr(8);
        // A star in place of fields ends the list. For history it also closes the receipt in
        // progress, as no later record will do so.
        if (!fields.empty() && fields[0] == '*') {
            OnHistoryEnd();
            result = kCashierHistoryEnd;
        } else {
            result = OnHistoryRecord(ParseCashierHistory(fields)) ? kCashierDone : kCashierHistoryRefused;
        }
    } else if (StartsWith(line, "PLU:")) {
        const std::string fields = line.substr(4);
        if (!fields.empty() && fields[0] == '*')
            result = kCashierPluEnd;
        else
            result = OnPluRecord(ParseCashierPlu(fields)) ? kCashierDone : kCashierPluRefused;
    } else if (StartsWith(line, "CLIENT:")) {
        const std::string fields = line.substr(7);
        if (!fields.empty() && fields[0] == '*')
            result = kCashierClientEnd;
        else
            result = OnClientRecord(ParseCashierClient(fields)) ? kCashierDone : kCashierClientRefused;
    } else if (StartsWith(line, "FNUMBER:")) {
        const std::string number = TextField(line.substr(8), kFactoryChars);
        // Comes before SetFactoryNumber so that an override can still compare with the number
        // stored so far.
        if (!number.empty()) Identified(number);
        SetFactoryNumber(number);
        result = kCashierDone;
    } else if (StartsWith(line, "DISCOUNT_ID:") || StartsWith(line, "OK:")) {
        result = kCashierDone;
    } else if (StartsWith(line, "ERROR:")) {
        const std::string text = line.substr(6, kLastErrorChars);
        // Called before m_lock is taken, so an override may call LastProgramError. The lock below
        // ends with this branch, ahead of the one taken after it.
        ReportLinkError(text);
        std::lock_guard lock(m_lock);
        m_lastError = text;
        result = kCashierProgramError;
    }
    if (result < 0) return;
    std::lock_guard lock(m_lock);
    // Within one answer a refusal stays: a later line must not hide it.
    const bool failed = m_result == kCashierProgramError || m_result == kCashierHistoryRefused ||
                        m_result == kCashierPluRefused || m_result == kCashierClientRefused;
    // A refused record followed by a good one therefore still answers kCashierHistoryRefused.
    if (!failed) m_result = result;
}

std::string CCashier::FactoryNumber() { return Talk().Lock()->factoryNumber; }

void CCashier::SetFactoryNumber(const std::string& number) {
    Talk().Lock()->factoryNumber = number.substr(0, kFactoryChars);
}

std::string CCashier::LastProgramError() const {
    std::lock_guard lock(m_lock);
    return m_lastError;
}

// Counts refused lines and the closing "HISTORY:*" too, and stays valid until the next command
// resets it.
int CCashier::HistoryLines() const {
    std::lock_guard lock(m_lock);
    return m_historyLines;
}
