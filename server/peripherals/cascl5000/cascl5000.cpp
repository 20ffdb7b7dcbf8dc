/*
 * Frames requests to a CAS scale, checks the answers byte by byte and runs one exchange at a time
 * over either kind of link. The write and clear calls go through Command, which judges the answer
 * as done, refused or wrong; ReadBarcodeFormat calls Exchange and judges the data frame itself.
 * Below them Ask sends the frame and sleeps at the gate until OnReceive has fed a whole frame to
 * the reader or OnClose reports the end of the connection. The reader and the result belong to
 * both sides and are touched under the gate's lock.
 */
#include "server/peripherals/cascl5000/cascl5000.h"

#include "common/text.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"

using namespace std::chrono_literals;

namespace {

std::string Number4(uint32_t value) {
    std::string s;
    devkit::PutLittleEndian(s, value, 4);
    return s;
}

std::string Zeros(size_t n) { return std::string(n, '\0'); }

}  // namespace

// Adds 13 bytes around the data, so 4 data bytes make a frame of 17. The length field has 16 bits
// and the size is not checked here; Ask refuses more than 512 bytes beforehand.
std::string CasFrame(char operation, char kind, std::string_view data) {
    std::string f{operation, kind};
    f += Zeros(4);
    f.push_back(',');
    devkit::PutLittleEndian(f, data.size(), 2);
    f.push_back(':');
    f += data;
    f.push_back(':');
    // Must come after the second ':' and before CR, because it sums what the frame holds so far
    // without the two letters. With no data that is 44 + 58 + 58 = 160.
    f.push_back(char(devkit::Sum8(std::string_view(f).substr(2))));
    f.push_back('\r');
    return f;
}

// ---- receiver framing ---------------------------------------------------------------------------

void CCasFrameReader::Clear() {
    m_rx.clear();
    m_complete = false;
}

// True means the bytes are good so far, not that the frame is whole; m_complete tells that. The
// command letters are not judged here but later by Is.
bool CCasFrameReader::Take(char byte) {
    m_rx.push_back(byte);
    const size_t size = m_rx.size();
    if (size == 7) return m_rx[6] == ',';
    // The length is tested as soon as it is in, so a false one cannot make the reader wait for
    // data that never comes.
    if (size == 10) return m_rx[9] == ':' && devkit::ReadLittleEndian(m_rx, 7, 2) <= kCasMaxData;
    if (size < 10) return true;
    const size_t n = size_t(devkit::ReadLittleEndian(m_rx, 7, 2));
    if (size < n + kCasFrameOverhead) return true;
    if (m_rx[10 + n] != ':' || m_rx[12 + n] != '\r') return false;
    // With n = 4 the sum covers 13 bytes, 2 to 14, and is compared with byte 15; CR is byte 16.
    if (devkit::Byte(m_rx, 11 + n) != devkit::Sum8(std::string_view(m_rx).substr(2, 9 + n))) return false;
    m_complete = true;
    return true;
}

// False means either "not yet" or "dropped". OnReceive wakes the request only on true, so after a
// bad frame it goes on waiting for a good one until its time is up.
bool CCasFrameReader::Feed(const char* data, size_t length) {
    if (m_complete) return true;
    if (m_rx.size() + length > kCasReceiveLimit) {
        Clear();
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (!Take(data[i])) {
            Clear();
            return false;
        }
        if (m_complete) return true;
    }
    return false;
}

// ---- goods record -------------------------------------------------------------------------------

std::string CasPluRecord(const CasPlu& plu) {
    std::string r;
    devkit::PutLittleEndian(r, 1, 2);
    devkit::PutLittleEndian(r, plu.number, 4);
    r.push_back(char(plu.kind));
    r += devkit::FitText(plu.name1, kCasNameWidth, '\0');
    r += devkit::FitText(plu.name2, kCasNameWidth, '\0');
    r += Zeros(18);
    devkit::PutLittleEndian(r, plu.code, 4);
    r += Zeros(4);
    devkit::PutLittleEndian(r, plu.price, 4);
    r += Zeros(9);
    devkit::PutLittleEndian(r, plu.kind, 2);
    r += Zeros(7);
    devkit::PutLittleEndian(r, plu.shelfLife, 4);
    r += Zeros(8);
    // Without extra text the record ends at 147 bytes; with it, it has 447, still within the 512 a
    // frame may carry.
    if (!plu.extra.empty()) r += devkit::FitText(plu.extra, kCasExtraWidth, '\0');
    return r;
}

// ---- the link -----------------------------------------------------------------------------------

CCasCL5000::CCasCL5000(Kind kind, CSerial& port) : CDualLink(kind, port) {}

CCasCL5000::~CCasCL5000() { Shutdown(); }

int CCasCL5000::Exchange(char operation, char kind, std::string_view data, std::string* answer, size_t limit) {
    // Busy and bad parameter are listed apart because Ask returns them before it has tried to
    // reach the scale, so they tell nothing about whether it answers.
    return m_answers.Keep(Ask(operation, kind, data, answer, limit), {kCasNoAnswer, kCasClosed, kCasSendFailed},
                          {kCasBusy, kCasBadParameter});
}

int CCasCL5000::Ask(char operation, char kind, std::string_view data, std::string* answer, size_t limit) {
    if (answer) answer->clear();
    if (data.size() > kCasMaxData) return kCasBadParameter;
    auto lock = m_gate.Hold();
    if (!m_gate.Begin(lock)) return kCasBusy;
    lock.unlock();
    // Connecting runs without the lock: the socket thread reports through OnClose meanwhile.
    const bool reached = Reach();
    lock.lock();
    if (!reached) {
        m_gate.End(lock, false);
        return kCasNoAnswer;
    }
    // Cleared only after connecting: an OnClose during Reach may have left kCasClosed, which would
    // end the wait below before any answer came.
    m_reader.Clear();
    m_result = kCasOk;
    lock.unlock();
    const bool sent = Transmit(CasFrame(operation, kind, data));
    lock.lock();
    if (!sent) {
        m_gate.End(lock, false);
        return kCasSendFailed;
    }
    // One limit covers the whole answer; chunks that complete nothing do not extend it.
    if (!m_gate.Wait(lock, Timeout("cascl5000.answer", 1000ms),
                     [&] { return m_reader.Complete() || m_result != kCasOk; })) {
        m_reader.Clear();
        // The gate is told of the timeout, since a late answer carries no number that would set it
        // apart from the next one.
        m_gate.End(lock, true);
        return kCasNoAnswer;
    }
    // An answer longer than limit leaves the string empty while the result is still kCasOk;
    // Command then finds no matching size and returns kCasWrongAnswer.
    if (answer && m_reader.Complete() && m_reader.Frame().size() <= limit) *answer = m_reader.Frame();
    m_reader.Clear();
    const int result = m_result;
    m_gate.End(lock, false);
    return result;
}

bool CCasCL5000::Is(const std::string& answer, size_t size, char operation, char kind) {
    // The size is compared first, so an empty answer is turned away before its letters are read.
    return answer.size() == size && answer[0] == operation && answer[1] == kind;
}

// A refusal without a code is still a refusal: it must not read as success.
int CCasCL5000::RefusedCode(const std::string& answer) {
    // Data starts at byte 10, so its byte 4 is byte 14 of the frame.
    const int code = answer.size() > 14 ? devkit::Byte(answer, 14) : 0;
    return code == 0 ? kCasWrongAnswer : code;
}

int CCasCL5000::Command(char operation, char kind, std::string_view data, size_t limit) {
    std::string answer;
    const int r = Exchange(operation, kind, data, &answer, limit);
    if (r != kCasOk) return r;
    if (Is(answer, kCasDoneSize, kCasDone, kind)) return kCasOk;
    if (Is(answer, kCasRefusedSize, kCasRefused, kind)) return RefusedCode(answer);
    return kCasWrongAnswer;
}

void CCasCL5000::OnReceive(const char* data, size_t length) {
    auto lock = m_gate.Hold();
    // Once a frame is complete, further bytes are ignored until the next request clears the
    // reader.
    if (!m_gate.Accepting(lock) || m_reader.Complete()) return;
    if (m_reader.Feed(data, length)) m_gate.Notify(lock);
}

// The socket is replaced first: the request that ends here with "connection broken" may be
// followed at once by one that must connect afresh, not find the dead connection standing.
void CCasCL5000::OnClose(int index) {
    CClientSocket::OnClose(index);
    auto lock = m_gate.Hold();
    if (m_gate.Accepting(lock) && index == 0) {
        m_result = kCasClosed;
        m_gate.Notify(lock);
    }
}

int CCasCL5000::WritePlu(const CasPlu& plu) { return Command(kCasWrite, kCasGoods, CasPluRecord(plu), 60); }

int CCasCL5000::WriteBarcodeFormat(uint32_t record, uint8_t format, const std::string& text) {
    std::string data = Number4(record);
    data.push_back(char(format));
    // The text is cut to 30 characters but padded to 31, so a zero always ends it; with the number
    // and the format byte the data comes to 36 bytes.
    data += devkit::FitText(CutTo(text, kCasBarcodeTextWidth), kCasBarcodeTextWidth + 1, '\0');
    return Command(kCasWrite, kCasBarcode, data, 60);
}

// The outputs are emptied first, so a failed read leaves 0 and an empty text. A good answer has 36
// + 13 = 49 bytes, with the format at byte 14 and the text from byte 15.
int CCasCL5000::ReadBarcodeFormat(uint32_t record, uint8_t& format, std::string& text) {
    format = 0;
    text.clear();
    std::string answer;
    const int r = Exchange(kCasRead, kCasBarcode, Number4(record), &answer, 60);
    if (r != kCasOk) return r;
    if (Is(answer, kCasBarcodeDataSize + kCasFrameOverhead, kCasWrite, kCasBarcode)) {
        format = devkit::Byte(answer, 14);
        text = devkit::FieldText(std::string_view(answer).substr(15, kCasBarcodeTextWidth));
        return kCasOk;
    }
    if (Is(answer, kCasRefusedSize, kCasRefused, kCasBarcode)) return RefusedCode(answer);
    return kCasWrongAnswer;
}

// A write that carries the record number alone, 4 bytes of data instead of the 36 of a full
// format.
int CCasCL5000::ClearBarcodeFormat(uint32_t record) { return Command(kCasWrite, kCasBarcode, Number4(record), 60); }
