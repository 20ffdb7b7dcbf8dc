/*
 * Encodes commands for the terminal, decodes its answers and runs the request cycle over the
 * serial port. A command method picks its protocol by variant and usually goes through TextCommand
 * or FrameCommand to an exchange, which holds m_wire while SendAndWait writes and sleeps. Received
 * bytes enter at OnReceive, gather under m_lock, are parsed by TakeBytes and wake the waiter once
 * an answer is complete. A good answer is left in answerData until the next good one replaces it.
 * Loads run from StartGoodsLoad through the rows to EndGoodsLoad, readings from StartReading
 * through NextRecord to EndReading.
 */
#include "server/peripherals/cipher/cipher.h"

#include <cmath>
#include <cstdlib>
#include <thread>

#include "common/format.h"
#include "common/timeouts.h"
#include "common/money.h"

using namespace std::chrono_literals;

namespace {

const char* const kAnswerKey = "cipher.answer";
const char* const kEchoKey = "cipher.autobaud";
const char* const kBaudPauseKey = "cipher.autobaud_pause";

std::chrono::milliseconds AnswerLimit() { return Timeout(kAnswerKey, 1000ms); }

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The two check bytes (low, high) of the text protocol over `bytes`.
std::string TextCheck(std::string_view bytes) {
    // Answers carry the low byte first, while SummedText sends the high byte first. A sum of
    // 0x010D gives 0E 01 here, since CheckByte replaces the 0D.
    const unsigned sum = cipher::Sum16(bytes);
    return {char(cipher::CheckByte(sum & 0xFF)), char(cipher::CheckByte(sum >> 8))};
}

std::string TrimRight(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Empty parts are kept and even empty text gives one part, so ParseRecord can read parts[0]
// without a check. "a,,b" gives three parts.
std::vector<std::string> Split(std::string_view s, char separator) {
    std::vector<std::string> parts;
    size_t pos = 0;
    for (size_t at; (at = s.find(separator, pos)) != std::string_view::npos; pos = at + 1)
        parts.emplace_back(s.substr(pos, at - pos));
    parts.emplace_back(s.substr(pos));
    return parts;
}

// Terminal rates tried in this order, and the digit that names each one to the terminal.
struct BaudStep {
    uint32_t rate;
    char digit;
};
constexpr BaudStep kBaudSteps[] = {{115200, '6'}, {57600, '5'}, {38400, '4'}, {19200, '3'},
                                   {9600, '2'},   {4800, '1'},  {2400, '0'}};

}  // namespace

namespace cipher {

uint8_t CheckByte(unsigned value) {
    const uint8_t b = uint8_t(value & 0xFF);
    // 0D and 0E both travel as 0E, so a comparison has to map the computed sum in the same way, as
    // TextCheck does.
    return b == 0x0D ? 0x0E : b;
}

unsigned Sum16(std::string_view bytes) {
    unsigned sum = 0;
    // The cast keeps bytes above 7F positive where char is signed; without it they would lower the
    // sum.
    for (char c : bytes) sum += uint8_t(c);
    return sum & 0xFFFF;
}

std::string SummedText(std::string_view prefix, std::string_view text) {
    // The cut comes before the sum, so the check covers exactly the text that is sent. The prefix
    // counts towards the limit but not towards the sum: "PDB" leaves 252 bytes for the text. The
    // prefix itself must not exceed 255 bytes, or the subtraction wraps.
    if (prefix.size() + text.size() > kMaxSummedText) text = text.substr(0, kMaxSummedText - prefix.size());
    const unsigned sum = Sum16(text);
    std::string out(prefix);
    out += text;
    out += char(CheckByte(sum >> 8));
    out += char(CheckByte(sum & 0xFF));
    out += kCr;
    return out;
}

// The check covers the command and the data but not the frame marks. Command 0E with "L01" gives
// 0E ^ 4C ^ 30 ^ 31 = 43, so EncodeFrame builds 01 0E 4C 30 31 43 02.
uint8_t FrameCheck(uint8_t command, std::string_view data) {
    uint8_t x = command;
    for (char c : data) x ^= uint8_t(c);
    // 00 and 02 would read as the end of the frame.
    if (x == 0x00) return 0xFF;
    if (x == 0x02) return 0xFE;
    return x;
}

std::string EncodeFrame(uint8_t command, std::string_view data) {
    std::string out{kFrameStart, char(command)};
    out += data;
    out += char(FrameCheck(command, data));
    out += kFrameEnd;
    return out;
}

// Tries the forms in a fixed order: status word, "ISD" record, line led by a sequence byte, plain
// data. Only the two middle forms carry check bytes; a failed check gives kCipherBadCheck with
// isData set and no data.
TextAnswer ParseTextLine(std::string_view line) {
    TextAnswer a;
    static const struct {
        const char* word;
        int result;
    } kWords[] = {{"ACK", kCipherOk},   {"OK", kCipherOk},          {"NAK", kCipherNak},
                  {"ERR", kCipherDataError}, {"NTD", kCipherBadDatabase}, {"FULL", kCipherMemoryFull},
                  {"OVER", kCipherEndOfData}};
    for (const auto& w : kWords) {
        // Only the start of the line is compared, so whatever follows a status word is ignored.
        if (StartsWith(line, w.word)) {
            a.result = w.result;
            return a;
        }
    }
    a.isData = true;
    if (StartsWith(line, "ISD")) {
        a.isRecord = true;
        // Seven bytes are the shortest record: "ISD", the sequence, one data byte and two check
        // bytes. The upper bound is 259 because the CR has already been cut off.
        if (line.size() < 7 || line.size() > kLineSize - 1) {
            a.result = kCipherBadCheck;
            return a;
        }
        // The check covers the sequence and the data but not "ISD". For sequence '3' and data "A"
        // the sum is 33 + 41 = 74 hex, so the line must end in 74 00.
        if (line.substr(line.size() - 2) != TextCheck(line.substr(3, line.size() - 5))) {
            a.result = kCipherBadCheck;
            return a;
        }
        a.sequence = line[3];
        a.data = std::string(line.substr(4, line.size() - 6));
        return a;
    }
    // Here the sequence is a raw byte from 00 to 09, not a digit character, so a line that starts
    // with the digit '0' (30 hex) falls through to plain data.
    if (line.size() > 3 && uint8_t(line[0]) <= 0x09) {
        if (line.substr(line.size() - 2) != TextCheck(line.substr(0, line.size() - 2))) {
            a.result = kCipherBadCheck;
            return a;
        }
        a.sequence = line[0];
        a.data = std::string(line.substr(1, line.size() - 3));
        return a;
    }
    // Plain data has no check bytes, so it is passed on whole with a good result.
    a.data = std::string(line);
    return a;
}

// Returns at the first answer, good or bad, and leaves later bytes for another call. On
// Incomplete, out is untouched and consumed covers just the stray bytes skipped, so the start of a
// partial frame stays in the caller's buffer.
FrameScan ScanFrame(std::string_view buffer, FrameAnswer& out, size_t& consumed) {
    size_t pos = 0;
    while (pos < buffer.size()) {
        const char c = buffer[pos];
        if (c == kFrameNak) {
            out = FrameAnswer{kCipherNak, 0, {}};
            consumed = pos + 1;
            return FrameScan::Answer;
        }
        if (c != kFrameStart) {
            ++pos;  // 03 and stray bytes between frames
            continue;
        }
        const size_t end = buffer.find(kFrameEnd, pos + 1);
        if (end == std::string_view::npos) {
            // A start byte whose end does not come within 260 bytes is given up as a bad answer
            // and the whole buffer is dropped; otherwise the buffer would grow until the time-out.
            if (buffer.size() - pos > kLineSize) {
                out = FrameAnswer{kCipherBadCheck, 0, {}};
                consumed = buffer.size();
                return FrameScan::Answer;
            }
            break;
        }
        consumed = end + 1;
        // The shortest frame is 01, command, check, 02, which puts the end three bytes after the
        // start. Anything shorter would make the data length below wrap.
        if (end < pos + 3) {
            out = FrameAnswer{kCipherBadCheck, 0, {}};
            return FrameScan::Answer;
        }
        const uint8_t command = uint8_t(buffer[pos + 1]);
        // Between start and end lie the command, the data and the check. In 01 0E 4C 30 31 43 02
        // the end is at 6, so the data is 6 - 0 - 3 = 3 bytes from position 2.
        const std::string_view data = buffer.substr(pos + 2, end - pos - 3);
        if (uint8_t(buffer[end - 1]) != FrameCheck(command, data)) {
            out = FrameAnswer{kCipherBadCheck, command, {}};
            return FrameScan::Answer;
        }
        out = FrameAnswer{kCipherOk, command, std::string(data)};
        return FrameScan::Answer;
    }
    consumed = pos;
    return FrameScan::Incomplete;
}

std::string PriceText(double price) {
    // A whole price goes without decimals, 12.0 as "12"; any other is written by MoneyText with
    // two places.
    return std::floor(price) == price ? Format("%.0f", price) : MoneyText(price, 2);
}

std::string QuantityText(double q) {
    if (std::floor(q) == q) return Format("%.0f", q);
    // Rounds to three places and then strips the tail: 1.5 becomes "1.500" and then "1.5". The
    // point stops the stripping, so 10.0001 goes through "10.000" and "10." to "10" and keeps its
    // own zero.
    std::string s = Format("%.3f", q);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

CollectedRecord ParseRecord(std::string_view data, uint8_t variant) {
    char separator = '\v';
    // TABs win over commas when both are present, so a comma inside a name does not split the
    // record.
    if (variant != 1) separator = data.find('\t') != std::string_view::npos ? '\t' : ',';
    const std::vector<std::string> parts = Split(data, separator);
    CollectedRecord r;
    size_t codeWidth = 19;
    size_t quantityAt = 1;
    // A variant 2 record of two parts is code and quantity, like those of the other variants; a
    // longer one has the quantity fourth. "123,2" and "123,Tea,10,2" both give code 123 and
    // quantity 2.
    if (variant == 2 && parts.size() > 2) {
        // code, name, price, quantity
        codeWidth = 18;
        quantityAt = 3;
    }
    r.code = TrimRight(parts[0].substr(0, codeWidth));
    // A missing or unreadable quantity stays 0, and ImportRecords stores no row for such a record.
    if (parts.size() > quantityAt) r.quantity = std::atof(parts[quantityAt].c_str());
    return r;
}

// The copy supplies the terminating null that strtol needs and a string_view does not promise.
// "0012" gives 12.
long LeadingNumber(std::string_view data) { return std::strtol(std::string(data).c_str(), nullptr, 10); }

}  // namespace cipher

// ---- the wire -----------------------------------------------------------------------------------

bool CCipher711::PortUsable() { return Port().Usable(); }

// The caller holds m_wire, so one request is outstanding at a time. The parsed answer stays in
// m_text, m_frame or m_rx after the return, because OnReceive drops bytes until the next request.
bool CCipher711::SendAndWait(const std::string& bytes, Awaiting what, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    m_rx.clear();
    m_ready = false;
    m_awaiting = what;
    // The request is armed before the write and m_lock is free during it, so an answer that
    // arrives before Write returns is still taken. The wait below then finds m_ready set and
    // returns at once.
    lock.unlock();
    bool sent = Port().Write(bytes.data(), bytes.size());
    lock.lock();
    const bool ready = sent && m_answered.wait_for(lock, limit, [this] { return m_ready; });
    // Whatever comes after this is late and belongs to no request.
    m_awaiting = Awaiting::Nothing;
    m_answers.Set(ready);
    return ready;
}

void CCipher711::OnReceive(const char* data, size_t length) {
    std::lock_guard lock(m_lock);
    // Bytes after a complete answer are dropped too, so they cannot overwrite it before the waiter
    // has read it.
    if (m_awaiting == Awaiting::Nothing || m_ready) return;
    m_rx.append(data, length);
    TakeBytes();
    if (m_ready) m_answered.notify_all();
}

// Runs under m_lock, taken by OnReceive, and may be called many times for one answer as the bytes
// trickle in; m_rx keeps the unfinished rest between calls.
void CCipher711::TakeBytes() {
    switch (m_awaiting) {
    case Awaiting::Nothing:
        return;
    case Awaiting::Byte:
        // Any byte ends the wait, even noise from a wrong rate; AutoBaud looks at the content
        // itself.
        m_ready = !m_rx.empty();
        return;
    case Awaiting::Frame: {
        size_t consumed = 0;
        const cipher::FrameScan scan = cipher::ScanFrame(m_rx, m_frame, consumed);
        m_rx.erase(0, consumed);
        m_ready = scan == cipher::FrameScan::Answer;
        return;
    }
    case Awaiting::Line:
    case Awaiting::DataLine:
        for (size_t cr; !m_ready && (cr = m_rx.find(cipher::kCr)) != std::string::npos;) {
            m_text = cipher::ParseTextLine(std::string_view(m_rx).substr(0, cr));
            m_rx.erase(0, cr + 1);
            // A record is awaited: an acknowledgement before it is not the answer yet.
            m_ready = m_awaiting == Awaiting::Line || m_text.isData || m_text.result != kCipherOk;
        }
        // With 260 bytes and no CR the line cannot be valid, so the request fails now instead of
        // at the time-out.
        if (!m_ready && m_rx.size() >= cipher::kLineSize) {
            m_text = cipher::TextAnswer{kCipherBadCheck, false, false, 0, {}};
            m_rx.clear();
            m_ready = true;
        }
        return;
    }
}

int CCipher711::Exchange(std::string_view text) {
    std::lock_guard wire(m_wire);
    if (!PortUsable()) return kCipherPortOff;
    std::string bytes(text);
    bytes += cipher::kCr;
    if (!SendAndWait(bytes, Awaiting::Line, AnswerLimit())) return kCipherNoAnswer;
    std::lock_guard lock(m_lock);
    // A bad answer leaves answerData as it was, so callers must look at the result first. A plain
    // ACK empties it, since its data is empty.
    if (m_text.result == kCipherOk) {
        answerCommand = uint8_t(m_text.sequence);
        answerData = m_text.data;
    }
    return m_text.result;
}

int CCipher711::ExchangeFrame(uint8_t command, std::string_view data) {
    std::lock_guard wire(m_wire);
    if (!PortUsable()) return kCipherPortOff;
    if (!SendAndWait(cipher::EncodeFrame(command, data), Awaiting::Frame, AnswerLimit())) return kCipherNoAnswer;
    cipher::FrameAnswer answer;
    {
        std::lock_guard lock(m_lock);
        // The answer is copied out so that m_lock is free again before the closing byte is written
        // to the port.
        answer = m_frame;
    }
    if (answer.result != kCipherOk) return answer.result;
    answerCommand = answer.command;
    answerData = answer.data;
    const char ack = cipher::kFrameAck;
    // Nothing is awaited after this byte, and a frame that failed its check never gets it.
    Port().Write(&ack, 1);
    return kCipherOk;
}

// ---- commands -----------------------------------------------------------------------------------

int CCipher711::TextCommand(std::string_view text, int tries) {
    int result = kCipherNoAnswer;
    for (int i = 0; i < tries; ++i) {
        // A NAK or a bad check is repeated just like silence; only success or an unusable port
        // ends the loop early.
        result = Exchange(text);
        if (result == kCipherOk || result == kCipherPortOff) break;
    }
    return result;
}

int CCipher711::SummedCommand(std::string_view prefix, std::string_view text) {
    const std::string bytes = cipher::SummedText(prefix, text);
    // The summed text carries its own CR.
    return TextCommand(std::string_view(bytes).substr(0, bytes.size() - 1), cipher::kTries);
}

// A frame is sent once, without the retries of the text commands. With numberChecked a non-zero
// leading number in the answer means refusal, while empty data reads as 0 and passes.
int CCipher711::FrameCommand(uint8_t command, std::string_view data, bool numberChecked) {
    const int result = ExchangeFrame(command, data);
    if (result != kCipherOk) return result;
    if (answerCommand != command) return kCipherBadAnswer;
    if (numberChecked && cipher::LeadingNumber(answerData) != 0) return kCipherDataError;
    return kCipherOk;
}

// Only variant 0 actually sends something. For variants 1 and 2 success says nothing about the
// terminal being there, which shows at the next command.
int CCipher711::Hello() {
    if (!KnownVariant()) return kCipherUnknownFirmware;
    recordSequence = 0;
    m_readStarted = false;
    return variant == 0 ? TextCommand("PNG", cipher::kTries) : kCipherOk;
}

int CCipher711::ReadSerial(std::string& serial) {
    int result = kCipherUnknownFirmware;
    if (variant == 0) result = TextCommand("GSN");
    else if (variant == 1) result = FrameCommand(kCipherFrameSerial, "", false);
    else if (variant == 2) return kCipherNak;  // the variant has no such command
    if (result == kCipherOk) serial = answerData;
    return result;
}

// The count is written only on success. Variant 2 is refused with kCipherNak without touching the
// line.
int CCipher711::CountCommand(const char* text0, const char* frameData, long& count) {
    int result = kCipherUnknownFirmware;
    if (variant == 0) result = TextCommand(text0);
    else if (variant == 1) result = FrameCommand(kCipherFrameCount, frameData, false);
    else if (variant == 2) return kCipherNak;
    if (result == kCipherOk) count = cipher::LeadingNumber(answerData);
    return result;
}

int CCipher711::CountGoods(long& count) { return CountCommand("GRC1", "L01", count); }

int CCipher711::CountRecords(long& count) { return CountCommand("GDC0", "F01", count); }

int CCipher711::ClearGoods() {
    if (variant == 0) return TextCommand("CDB1");
    if (variant == 1) return FrameCommand(kCipherFrameClear, "L01", false);
    return variant == 2 ? kCipherNak : kCipherUnknownFirmware;
}

int CCipher711::StartGoodsLoad() {
    if (variant == 0) return kCipherOk;
    if (variant == 1) return FrameCommand(kCipherFrameLoadStart, "1", true);
    return variant == 2 ? TextCommand("CIPHER", cipher::kTries) : kCipherUnknownFirmware;
}

// In variant 0 the sequence digit follows a fixed 1 after "PDB": goods 123 with sequence 4 begins
// "PDB14123". Variant 1 parts the fields with 0B, variant 2 with TABs and no prefix.
int CCipher711::SendGoodsRow(const std::string& plu, const std::string& name, double price, double q) {
    const std::string p = cipher::PriceText(price), n = cipher::QuantityText(q);
    if (variant == 0) {
        const int result = SummedCommand(
            "PDB", Format("%d%u%s\t%s\t%s\t%s\t", 1, unsigned(pluSequence), plu.c_str(), name.c_str(), p.c_str(),
                          n.c_str()));
        // The number moves on only after an accepted row, so retries of a row repeat the same
        // number. After 9 comes 0.
        if (result == kCipherOk) pluSequence = uint8_t((pluSequence + 1) % 10);
        return result;
    }
    if (variant == 1)
        return FrameCommand(kCipherFrameGoods, plu + '\v' + name + '\v' + p + '\v' + n, true);
    if (variant == 2) return SummedCommand("", plu + '\t' + name + '\t' + p + '\t' + n);
    return kCipherUnknownFirmware;
}

int CCipher711::EndGoodsLoad() {
    if (variant == 0 || variant == 2) return TextCommand("OVER");
    return variant == 1 ? FrameCommand(kCipherFrameLoadEnd, "", true) : kCipherUnknownFirmware;
}

int CCipher711::StartReading() {
    m_readStarted = false;
    if (variant == 1) return FrameCommand(kCipherFrameReadStart, "F01", true);
    return KnownVariant() ? kCipherOk : kCipherUnknownFirmware;
}

// The record is filled only on kCipherOk; kCipherEndOfData is the normal end of a reading. In
// variant 0 the server asks by number, in variant 1 by a frame, and in variant 2 it acknowledges
// its way through the list.
int CCipher711::NextRecord(cipher::CollectedRecord& record) {
    int result = kCipherUnknownFirmware;
    if (variant == 0) {
        for (int i = 0; i < cipher::kTries; ++i) {
            result = Exchange(Format("GDF0%u", unsigned(recordSequence)));
            if (result == kCipherEndOfData || result == kCipherPortOff) return result;
            if (result != kCipherOk) continue;
            bool inTurn = false;
            {
                std::lock_guard lock(m_lock);
                // The answer must be an "ISD" record with the number asked for; a late or repeated
                // one is asked again and counts as a try.
                inTurn = m_text.isRecord && m_text.sequence == char('0' + recordSequence);
            }
            if (inTurn) break;
            result = kCipherBadAnswer;
        }
        if (result != kCipherOk) return result;
        recordSequence = uint8_t((recordSequence + 1) % 10);
    } else if (variant == 1) {
        result = FrameCommand(kCipherFrameNextRecord, "", false);
        if (result != kCipherOk) return result;
        // In variant 1 a good frame without data marks the end of the records.
        if (answerData.empty()) return kCipherEndOfData;
    } else if (variant == 2) {
        // READ fetches the first record and ACK each later one. m_readStarted changes only after a
        // record has arrived, so a failed first request is repeated as READ.
        const std::string bytes = std::string(m_readStarted ? "ACK" : "READ") + cipher::kCr;
        for (int i = 0; i < cipher::kTries; ++i) {
            std::lock_guard wire(m_wire);
            if (!PortUsable()) return kCipherPortOff;
            if (!SendAndWait(bytes, Awaiting::DataLine, AnswerLimit())) {
                result = kCipherNoAnswer;
                continue;
            }
            std::lock_guard lock(m_lock);
            result = m_text.result;
            if (result == kCipherOk) answerData = m_text.data;
            if (result == kCipherOk || result == kCipherEndOfData) break;
        }
        if (result != kCipherOk) return result;
        m_readStarted = true;
    } else {
        return result;
    }
    record = cipher::ParseRecord(answerData, variant);
    return kCipherOk;
}

int CCipher711::EndReading() {
    if (variant == 1) return FrameCommand(kCipherFrameReadEnd, "", false);
    return KnownVariant() ? kCipherOk : kCipherUnknownFirmware;
}

// ---- baud rate ----------------------------------------------------------------------------------

bool CCipher711::AutoBaud() {
    // The line is held for the whole sweep, so no command goes out at a trial rate.
    std::lock_guard wire(m_wire);
    CSerial& port = Port();
    // Kept aside because the sweep overwrites port.baudRate; both ways out put it back.
    const uint32_t configured = port.baudRate;
    const auto pause = Timeout(kBaudPauseKey, 20ms);
    bool echoed = false;
    for (const BaudStep& step : kBaudSteps) {
        port.baudRate = step.rate;
        port.ApplySettings();
        port.SetRts(false);
        if (SendAndWait("\x0F", Awaiting::Byte, Timeout(kEchoKey, 1000ms))) {
            std::lock_guard lock(m_lock);
            // Garbled bytes at a wrong rate also end the wait, so only an echoed 0F counts as a
            // match.
            echoed = m_rx.find('\x0F') != std::string::npos;
        }
        if (echoed) break;
    }
    port.SetRts(true);
    if (!echoed) {
        port.baudRate = configured;
        port.ApplySettings();
        return false;
    }
    char digit = '2';
    for (const BaudStep& step : kBaudSteps)
        if (step.rate == configured) digit = step.digit;
    port.SetRts(false);
    // These bytes go out at the rate that echoed and name the wanted one. With the port set to
    // 19200 and the echo found at 9600, 07 '3' 'Q' is sent at 9600 and the port then returns to
    // 19200.
    for (char c : {'\x07', digit, 'Q'}) {
        port.Write(&c, 1);
        std::this_thread::sleep_for(pause);  // the terminal takes each byte on its own
    }
    port.baudRate = configured;
    port.ApplySettings();
    return true;
}
