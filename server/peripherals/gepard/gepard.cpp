/*
 * Builds fixed-position command frames for the printer, sends one at a time and blocks until the
 * answer, and gathers a receipt in memory to send it whole. Command methods fill a frame and hand
 * it to Send, which arms m_answered, writes and sleeps in Wait; OnReceive assembles the incoming
 * bytes, keeps the result code and the answer text, and wakes the sender. m_mutex guards what both
 * sides touch: the receive buffer, result, last answer and repeat count. Answer fields must be
 * taken through LastAnswer before the next command replaces them. A document runs from
 * BeginDocument through the Add methods to CloseDocument.
 */
#include "server/peripherals/gepard/gepard.h"

#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "common/format.h"
#include "common/timeouts.h"
#include "server/devkit/device_text.h"
#include "server/devkit/serial_link.h"
#include "common/money.h"

using namespace std::chrono_literals;

namespace {

// A character that is no hex digit counts as 0, so HexByte gives a number for a damaged field too.
unsigned HexDigit(char c) {
    if (c >= '0' && c <= '9') return unsigned(c - '0');
    if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
    return 0;
}

// A decimal number of `width` characters at `pos` of an answer (0 when it is not there).
long DecimalAt(const std::string& s, size_t pos, size_t width = std::string::npos) {
    if (pos >= s.size()) return 0;
    return std::strtol(s.substr(pos, width).c_str(), nullptr, 10);
}

// A zero-terminated text field of an answer.
std::string TextAt(const std::string& s, size_t pos, size_t width) {
    if (pos >= s.size()) return {};
    std::string t = s.substr(pos, width);
    // A text that fills its whole width has no zero byte; find then gives npos and the full width
    // is kept.
    return t.substr(0, t.find('\0'));
}

}  // namespace

// CommandFrame copies exactly 4 bytes to positions 2-5, so a longer password is cut and a shorter
// one is padded with zero bytes.
CGepard::CGepard(CSerial& port, const std::string& password)
    : port(port), m_password(password.substr(0, 4) + std::string(4 - std::min<size_t>(4, password.size()), '\0')) {}

unsigned CGepard::HexByte(std::string_view s, size_t pos) {
    return pos + 1 < s.size() ? (HexDigit(s[pos]) << 4) | HexDigit(s[pos + 1]) : 0;
}

// The sum is kept to its low 8 bits: bytes F0 and 25 add up to 115 hex and give "15".
std::string CGepard::CheckText(std::string_view bytes) {
    unsigned sum = 0;
    for (char c : bytes) sum += uint8_t(c);
    return Format("%02X", sum & 0xFF);
}

// The sign is dropped here, so a caller that needs it must carry it elsewhere, as AddItem does in
// its flags. A whole value is written without decimals (12.0 becomes "12"), which also saves room
// in the narrow record fields.
std::string CGepard::Amount(double value, int decimals) {
    const double v = std::fabs(value);
    return std::floor(v) == v ? Format("%.0f", v) : MoneyText(v, decimals);
}

int CGepard::Result() const {
    std::lock_guard lock(m_mutex);
    return m_result;
}

void CGepard::SetResult(int code) {
    std::lock_guard lock(m_mutex);
    m_result = code;
}

// Returns a copy made under the lock, because OnReceive may replace the text while the caller is
// still cutting fields out of it.
std::string CGepard::LastAnswer() const {
    std::lock_guard lock(m_mutex);
    return m_lastAnswer;
}

bool CGepard::ConfirmRequest(const uint8_t*) { return true; }

// The length covers the whole frame, with 3 bytes at the end for the check and ETX. Position 6
// stays zero after the password and fields start at 7, so a command without fields needs 7 + 3 =
// 10 bytes.
std::string CGepard::CommandFrame(char letter, size_t length) const {
    std::string frame(length, '\0');
    frame[1] = letter;
    frame.replace(2, 4, m_password);
    return frame;
}

// Overwrites in place and never lengthens the frame: text past the end is cut. No terminator is
// written; a field ends at a zero byte only because the frame was zero-filled and the next field
// starts at least one byte later.
void CGepard::Put(std::string& frame, size_t pos, std::string_view text) {
    if (pos >= frame.size()) return;
    frame.replace(pos, std::min(text.size(), frame.size() - pos), text.substr(0, frame.size() - pos));
}

bool CGepard::Write(std::string_view bytes) { return port.Write(bytes.data(), bytes.size()); }

// Until the answer event, two quiet periods in a row (no byte from the printer), or the
// overall limit, so that a printer that trickles bytes cannot hold the command for ever.
int CGepard::Wait() {
    const auto limit = std::chrono::steady_clock::now() + Timeout(kGpAnswer, 120000ms);
    bool quietOnce = false;
    for (;;) {
        if (m_answered.Wait(Timeout(kGpQuiet, 10000ms))) return Result();
        const bool heard = m_heard.exchange(false);
        // With the default 10 s period a silent printer is given up after 20 s: the first quiet
        // period only sets quietOnce, the second ends the wait. A byte heard in between clears it
        // again. The overall limit and the port are looked at only when a period runs out.
        if ((!heard && quietOnce) || std::chrono::steady_clock::now() >= limit || !devkit::SerialUsable(port)) {
            SetResult(kGpNoAnswer);
            // A set event means that no command is waiting, so OnReceive answers a late ENQ by
            // itself and asks for no repeats.
            m_answered.Set();
            return kGpNoAnswer;
        }
        quietOnce = !heard;
    }
}

int CGepard::Send(std::string frame) {
    // The smallest frame is STX, one byte to sum, two check characters and ETX; with fewer the
    // subtractions below would wrap around.
    if (frame.size() < 5) return kGpWriteFailed;
    if (!devkit::SerialUsable(port)) {
        SetResult(kGpNoAnswer);
        return kGpNoAnswer;
    }
    frame.front() = char(kGpStx);
    // The check covers everything from the letter up to the two check places. In a 10-byte frame
    // that is bytes 1-6, with the check at 7 and 8 and ETX at 9.
    Put(frame, frame.size() - 3, CheckText(std::string_view(frame).substr(1, frame.size() - 4)));
    frame.back() = char(kGpEtx);
    {
        std::lock_guard lock(m_mutex);
        m_result = 0;
        m_repeats = 0;
        m_rx.clear();
    }
    // The old result, the event and the heard mark are cleared before the write, since the answer
    // may come in while Write is still running; clearing them afterwards could wipe it out and
    // leave Wait to time out.
    m_answered.Reset();
    m_heard = false;
    if (!Write(frame)) {
        m_answered.Set();
        SetResult(kGpWriteFailed);
        return kGpWriteFailed;
    }
    int result = Wait();
    // An ENQ in place of an answer starts an exchange: BEL asks for the request frame,
    // ConfirmRequest judges its four bytes, then kGpGoOn or EOT goes back and the wait for the
    // command's own answer begins again. The printer may do this several times within one command.
    while (result == kGpRequest) {
        m_answered.Reset();
        if (!Write(std::string(1, char(kGpBell)))) {
            m_answered.Set();
            SetResult(kGpWriteFailed);
            return kGpWriteFailed;
        }
        result = Wait();
        // A request that never came is no request to confirm: the command has failed.
        if (result == kGpNoAnswer || result == kGpRequest) {
            // A further ENQ instead of the request frame goes back to the loop head, which sends
            // BEL again.
            if (result == kGpRequest) continue;
            return result;
        }
        uint8_t request[4] = {};
        if (result == 0) {
            const std::string answer = LastAnswer();
            // The four request bytes stand as hex pairs at positions 20, 22, 24 and 26. After a
            // non-zero result they are not read and ConfirmRequest gets zeros.
            for (size_t i = 0; i < 4; ++i) request[i] = uint8_t(HexByte(answer, 20 + 2 * i));
        }
        SetResult(0);
        m_answered.Reset();
        if (!Write(std::string(1, char(ConfirmRequest(request) ? kGpGoOn : kGpEot)))) {
            m_answered.Set();
            SetResult(kGpWriteFailed);
            return kGpWriteFailed;
        }
        result = Wait();
    }
    return result;
}

// Takes bytes in chunks of any size, so a frame may be spread over several calls and m_rx keeps
// the unfinished part. The lock is released before each write to the port and before the event is
// set, so the woken sender can take the mutex at once.
void CGepard::OnReceive(const char* data, size_t length) {
    if (!data || length == 0) return;
    m_heard = true;
    std::unique_lock lock(m_mutex);
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = uint8_t(data[i]);
        // A frame that has grown past 290 bytes without ETX is dropped together with the rest of
        // this chunk; collecting starts again at the next STX.
        if (m_rx.size() > kMaxFrame - 10) {
            m_rx.clear();
            return;
        }
        // ENQ counts even in the middle of a frame: the part received and the rest of the chunk
        // are thrown away. If a command waits, it wakes with kGpRequest and Send carries on the
        // exchange; otherwise the printer is told to go on from here.
        if (c == kGpEnq) {
            m_rx.clear();
            m_lastAnswer.clear();
            m_result = kGpRequest;
            lock.unlock();
            if (!m_answered.IsSet()) m_answered.Set();
            else Write(std::string(1, char(kGpGoOn)));
            return;
        }
        if (c == kGpAck) continue;
        // Bytes ahead of STX belong to no frame and are skipped.
        if (m_rx.empty() && c != kGpStx) continue;
        m_rx.push_back(char(c));
        if (c != kGpEtx) continue;
        const std::string frame = std::move(m_rx);
        // A moved-from string has no guaranteed content, so it is emptied explicitly before the
        // next frame.
        m_rx.clear();
        if (frame.size() < 4 ||
            CheckText(std::string_view(frame).substr(1, frame.size() - 4)) != std::string{char(std::toupper(frame[frame.size() - 3])), char(std::toupper(frame[frame.size() - 2]))}) {
            // Without a waiting command, or once the repeats are used up, the damaged frame is
            // only dropped, and a command still waiting ends through the time-outs in Wait. Send
            // sets the count back to 0 for each command.
            if (m_answered.IsSet() || m_repeats >= Limit(kGpRepeats, 10)) return;
            ++m_repeats;
            std::string repeat = "\x02I" + m_password + std::string(1, '\0');
            repeat += CheckText(std::string_view(repeat).substr(1)) + char(kGpEtx);
            lock.unlock();
            Write(repeat);
            return;
        }
        // Four hex characters make the code, high byte first: "002A" gives 42. Positions count
        // from STX at 0, here and in all the readers of the last answer.
        m_result = int((HexByte(frame, 8) << 8) | HexByte(frame, 10));
        // Without the check and ETX, so that a number at the end stops where the data does.
        m_lastAnswer = frame.substr(0, frame.size() - 3);
        lock.unlock();
        m_answered.Set();
        lock.lock();
    }
}

// ---- commands -----------------------------------------------------------------------------------

int CGepard::Simple(char letter, size_t length) { return Send(CommandFrame(letter, length)); }

// The text starts at position 20 and its width depends on the item. Items 300-303 are converted
// from the printer's code page. On an error the caller's text is left as it was.
int CGepard::ReadSetting(int item, std::string& text) {
    std::string frame = CommandFrame('\\', 14);
    Put(frame, 7, Format("%d", item));
    const int r = Send(std::move(frame));
    if (r != 0) return r;
    const std::string answer = LastAnswer();
    const size_t width = item == 307 ? 8 : item == 305 ? 10 : 40;
    text = TextAt(answer, 20, width);
    if (item >= 300 && item <= 303) text = devkit::FromOem(text);
    return 0;
}

int CGepard::ReadHeader(std::string texts[4]) {
    for (int i = 0; i < 4; ++i)
        if (const int r = ReadSetting(300 + i, texts[i]); r != 0) return r;
    return 0;
}

int CGepard::ReadFactoryNumber(std::string& number) { return ReadSetting(307, number); }

// Reads an answer laid out as DDMMYYYY at 16, one byte between, then HHMM at 25. Null pointers are
// skipped, so a caller may ask for some parts only.
int CGepard::ReadDateTime(unsigned* day, unsigned* month, int* year, unsigned* hour, unsigned* minute) {
    const int r = Simple('H', 10);
    if (r != 0) return r;
    const std::string a = LastAnswer();
    if (day) *day = unsigned(DecimalAt(a, 16, 2));
    if (month) *month = unsigned(DecimalAt(a, 18, 2));
    if (year) *year = int(DecimalAt(a, 20, 4));
    if (hour) *hour = unsigned(DecimalAt(a, 25, 2));
    if (minute) *minute = unsigned(DecimalAt(a, 27, 2));
    return 0;
}

// Looks at field widths only, not at the calendar: month 99 passes here and is left for the
// printer to judge.
bool CGepard::ClockFits(unsigned day, unsigned month, int year, unsigned hour, unsigned minute) {
    return day <= 99 && month <= 99 && year >= 0 && year <= 9999 && hour <= 99 && minute <= 99;
}

int CGepard::SetDateTime(unsigned day, unsigned month, int year, unsigned hour, unsigned minute) {
    if (!ClockFits(day, month, year, hour, minute)) return kGpFieldTooLong;
    std::string frame = CommandFrame('G', 24);
    // The format pads but does not cut, so the ClockFits test above is what keeps a part from
    // pushing the next one along. Day 5, month 3, year 2030 give "05032030" at 7-14, a zero at 15
    // and the time at 16-19.
    Put(frame, 7, Format("%02u%02u%04d", day, month, year));
    Put(frame, 16, Format("%02u%02u", hour, minute));
    return Send(std::move(frame));
}

// The level is the number after the last dot of the text at position 86: "1.0.7" gives 7. A text
// without a dot gives 0, which PrintTicket takes as the old style.
int CGepard::ReadFeatureLevel(int& level) {
    const int r = Simple('E', 12);
    if (r != 0) return r;
    const std::string text = TextAt(LastAnswer(), 86, 30);
    const size_t dot = text.rfind('.');
    level = dot == std::string::npos ? 0 : int(std::strtol(text.c_str() + dot + 1, nullptr, 10));
    return 0;
}

int CGepard::Report(char kind) {
    std::string frame = CommandFrame('_', 18);
    frame[7] = kind;
    Put(frame, 9, Format("%02X", 4));
    Put(frame, 12, Format("%u", 0u));
    return Send(std::move(frame));
}

int CGepard::Finish() {
    std::string frame = CommandFrame('R', 16);
    Put(frame, 7, Format("%02X", 4));
    Put(frame, 10, Format("%02X", 0x31));
    return Send(std::move(frame));
}

// ---- document -----------------------------------------------------------------------------------

void CGepard::DropDocument() {
    m_hasDocument = false;
    m_document.clear();
    m_records = 0;
    m_lineNumber = 0;
}

// Starts the document with a 16-byte header and the lines at the top of the receipt. The header
// carries the operator's password given here, not m_password. The settings are read with commands
// of their own, which is possible because the document is only a buffer until CloseDocument sends
// it.
int CGepard::BeginDocument(char kind, const std::string& operatorPassword) {
    DropDocument();
    m_hasDocument = true;
    m_document.assign(kHeaderSize, '\0');
    m_document[1] = 'S';
    Put(m_document, 2, operatorPassword.substr(0, 4));
    m_document[7] = kind;
    m_document[9] = '0';
    m_document[10] = '4';
    std::string header[4], phone;
    if (const int r = ReadHeader(header); r != 0) return r;
    if (const int r = ReadSetting(305, phone); r != 0) return r;
    const std::string dashes(kTextWidth, '-'), equals(kTextWidth, '=');
    int r = 0;
    // The first error stays in r and turns the later calls into no-ops. Records added with next
    // false share their line number with the one that follows: types 10 and 0 stand on one line,
    // as do 6 and 99.
    auto line = [&](unsigned type, unsigned flags, unsigned attribute, bool next, std::string_view text) {
        if (r == 0) r = AddLine(type, flags, attribute, m_lineNumber, text);
        if (next) ++m_lineNumber;
    };
    for (unsigned i = 0; i < 4; ++i)
        if (!header[i].empty()) line(i + 1, 0x8020, 0, true, "");
    line(99, 0x8020, 0, true, dashes);
    line(10, 0x20, 0, false, "");
    line(0, 0x20, 29, true, "");
    line(6, 0x20, 0, false, "");
    line(99, 0x20, 29, true, Format("PH %8.8s", phone.c_str()));
    line(7, 0x20, 0, false, "");
    line(5, 0x20, 12, false, "");
    line(8, 0x20, 32, true, "");
    line(99, 0x8020, 0, true, equals);
    return r;
}

// Appends one 61-byte record: type at 0, flags at 3, attribute at 8, line number at 11, text at
// 20. The 40 text characters end at 59, which leaves byte 60 as their terminator. The limit is
// held against all records so far, items included.
int CGepard::AddLine(unsigned type, unsigned flags, unsigned attribute, unsigned number, std::string_view text) {
    if (!m_hasDocument) return kGpNoBuffer;
    if (m_records >= kLineRecordLimit) return kGpTooManyLines;
    std::string record(kRecordSize, '\0');
    Put(record, 0, Format("%u", type % 1000).substr(0, 2));
    Put(record, 3, Format("%04X", flags & 0xFFFF));
    Put(record, 8, Format("%u", attribute % 100));
    Put(record, 11, Format("%u", number % 100000000));
    std::string t(text.substr(0, kTextWidth));
    for (char& c : t)
        if (c == '\x01') c = '\0';
    Put(record, 20, t);
    m_document += record;
    ++m_records;
    return 0;
}

int CGepard::AddText(std::string_view oemText) {
    const int r = AddLine(99, 0x20, 0, m_lineNumber, oemText.substr(0, kTextWidth));
    if (r == 0) ++m_lineNumber;
    return r;
}

bool CGepard::ItemFits(unsigned department, double amount) {
    return department <= 99 && Amount(amount).size() <= 11;
}

int CGepard::AddItem(unsigned department, bool discount, double amount, double quantity, double price) {
    if (!m_hasDocument) return kGpNoBuffer;
    // The record's fields are refused, not cut: a cut amount would register another sum.
    if (!ItemFits(department, amount) || Amount(quantity, 3).size() > 11 || Amount(price).size() > 5)
        return kGpFieldTooLong;
    // The document has room for so many records and no more.
    if (m_records >= kRecordRoom) return kGpTooManyLines;
    // Amounts are written without a sign, so the flags carry it: 8 for a negative sale or
    // quantity, 0x80 for a negative price or discount. A sale of -5 without a price gets 20 + 2 +
    // 8 = 2A hex, a discount of -5 gets A1.
    unsigned flags = 0x20;
    if (discount) flags |= 1;
    if (price == 0 && !discount) flags |= 2;
    if (quantity < 0 || (!discount && amount < 0)) flags |= 8;
    if (price < 0 || (discount && amount < 0)) flags |= 0x80;
    std::string record(kRecordSize, '\0');
    Put(record, 0, "11");
    Put(record, 3, Format("%04X", flags));
    Put(record, 8, "0");
    Put(record, 11, Format("%d", int(m_lineNumber % 1000)));
    Put(record, 15, Format("%u", department));
    Put(record, 18, "0");
    // A price or quantity of 0 leaves its field empty instead of writing "0".
    if (price != 0) Put(record, 25, Amount(price));
    if (quantity != 0) Put(record, 31, Amount(quantity, 3));
    Put(record, 43, Amount(amount));
    m_document += record;
    ++m_lineNumber;
    ++m_records;
    return 0;
}

// Adds the closing lines, puts the record count into the header and sends the document. Payment
// lines are written for kinds '0' and 'D' only; for the others the sums passed in have no effect.
int CGepard::CloseDocument(char kind, bool newStyle, double a, double b, double c, double d, double e,
                           double cash) {
    if (!m_hasDocument) return kGpNoBuffer;
    int r = 0;
    auto line = [&](unsigned type, unsigned flags, std::string_view text) {
        if (r == 0) r = AddLine(type, flags, 0, m_lineNumber, text);
        ++m_lineNumber;
    };
    line(99, 0x8020, std::string(kTextWidth, '='));
    line(12, 0x20, "");
    line(99, 0x8020, std::string(kTextWidth, '-'));
    if (kind == '0' || kind == 'D') {
        if (!newStyle) {
            // The old style has a single payment line, so its code names the combination. Cash 100
            // with a = 50 gives code 0x23 and the texts "100" and "50"; a alone gives 0x21 and no
            // type 14 record. Other mixes would show cash only, which is why PrintTicket folds its
            // sums together first.
            unsigned code = 0x20;
            std::string text = Amount(cash);
            bool closing = true;
            const bool onlyA = a != 0 && b == 0 && c == 0 && d == 0 && e == 0;
            const bool onlyB = b != 0 && a == 0 && c == 0 && d == 0 && e == 0;
            if (cash != 0 && onlyA) code = 0x23, text += '\x01' + Amount(a);
            else if (cash != 0 && onlyB) code = 0x24, text += '\x01' + Amount(b);
            else if (cash == 0 && onlyA) code = 0x21, text = Amount(a), closing = false;
            else if (cash == 0 && onlyB) code = 0x22, text = Amount(b), closing = false;
            line(13, code, text);
            if (closing) line(14, 0x20, "");
        } else {
            const struct {
                double amount;
                unsigned code;
            } pays[] = {{a, 0x21}, {b, 0x22}, {c, 0x25}, {d, 0x26}, {e, 0x27}, {cash, 0x20}};
            unsigned last = 0;
            // The new style writes one line for each payment that is not zero, cash last. A total
            // of zero still gets a payment line, and the type 14 record follows it or a cash
            // payment.
            for (const auto& p : pays)
                if (p.amount != 0) {
                    line(13, p.code, Amount(p.amount));
                    last = p.code;
                }
            if (a + b + c + d + e + cash == 0) {
                line(13, last, "0");
                line(14, 0x20, "");
            } else if (cash != 0) {
                line(14, 0x20, "");
            }
        }
    }
    if (r != 0) {
        DropDocument();
        return r;
    }
    // The count is known only now. It has positions 12-14, enough for the 491 records allowed, and
    // byte 15 ends it.
    Put(m_document, 12, Format("%d", m_records));
    std::string frame = std::move(m_document) + std::string(3, '\0');
    // The buffer is dropped before sending, so whatever Send returns, no document is left open and
    // the next receipt has to begin anew.
    DropDocument();
    return Send(std::move(frame));
}
