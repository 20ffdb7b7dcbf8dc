/*
 * Encodes records into request frames, puts the scale's answers together and runs one request at a
 * time over the link. Exchange calls Ask, which claims the gate, connects if needed, sends the
 * frame and sleeps until OnReceive has fed the reader a whole answer, OnClose reports the
 * connection gone, or the time runs out. The reader and m_closed are shared between the asking
 * thread and the link's callbacks, so both are touched only under the gate's lock.
 */
#include "server/peripherals/mettler/mettler.h"

#include <cstdio>

#include "common/text.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"

using namespace std::chrono_literals;
using devkit::Byte;

namespace {

// The request head before the data: 02, lengths, record code, operation, fixed bytes, scale 0.
constexpr size_t kHeadSize = 15;
// Answer frame: 66 02, n (16 bits), n + 6 further bytes; data from byte 16.
constexpr size_t kAnswerExtra = 10;
constexpr size_t kAnswerDataAt = 16;

}  // namespace

// Each byte enters at the top of the register and is shifted out high bit first.
uint16_t MettlerCrc(std::string_view bytes) {
    uint16_t crc = 0;
    for (char c : bytes) {
        crc = uint16_t(crc ^ (uint16_t(uint8_t(c)) << 8));
        for (int bit = 0; bit < 8; ++bit) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::string MettlerFrame(uint16_t code, uint8_t operation, std::string_view data) {
    std::string f(1, char(0x02));
    // The first length also counts the eight head bytes after the second length field: 68 bytes of
    // goods data give 76 here and 68 below, in a frame of 85 bytes.
    devkit::PutLittleEndian(f, data.size() + 8, 2);
    f += {0x01, 0x00};
    devkit::PutLittleEndian(f, data.size(), 2);
    f.push_back(0x00);
    devkit::PutLittleEndian(f, code, 2);
    f.push_back(char(operation));
    f += {0x00, 0x01, 0x00, 0x00};
    f += data;
    // The checksum skips the leading 02 and goes high byte first, unlike the little-endian fields
    // before it.
    devkit::PutBigEndian(f, MettlerCrc(std::string_view(f).substr(1)), 2);
    return f;
}

// The fields add up to kMettlerGoodsSize, 68 bytes, so a change in one width moves all that
// follows. Item code 460 is sent as 0000000000460; a code over 13 digits would lose its last
// digits, so callers must keep to the limit.
std::string MettlerGoodsData(const MettlerGoods& g) {
    std::string d;
    devkit::PutLittleEndian(d, g.npp, 4);
    char code[32];
    std::snprintf(code, sizeof code, "%013llu", static_cast<unsigned long long>(g.itemCode));
    d += CutTo(code, 13);
    // The name is padded with blanks, then one zero byte.
    d += devkit::FitText(devkit::ToOem(CutTo(g.name, kMettlerNameWidth)), kMettlerNameWidth, ' ');
    d.push_back('\0');
    devkit::PutLittleEndian(d, g.price, 4);
    d += std::string(10, '\0');
    d.push_back(g.piece ? 1 : 0);
    d.push_back('\0');
    devkit::PutLittleEndian(d, g.shelfDays, 2);
    d += std::string(2, '\0');
    devkit::PutLittleEndian(d, g.textBlock, 2);
    return d;
}

// Empty lines keep their line break, so later lines stay in their places. Six full lines and five
// breaks take 197 characters, within the 200 of the field.
std::string MettlerTextData(uint16_t npp, const std::string (&lines)[kMettlerLineCount]) {
    std::string text;
    for (size_t i = 0; i < kMettlerLineCount; ++i) {
        if (i) text.push_back('\n');
        text += CutTo(lines[i], kMettlerLineWidth);
    }
    std::string d;
    devkit::PutLittleEndian(d, npp, 2);
    d += devkit::FitText(devkit::ToOem(text), kMettlerTextSize, '\0');
    return d;
}

// The number is written twice, each time as four bytes with the low byte first.
std::string MettlerIndexData(uint8_t npp) {
    std::string d{char(npp), 0, 0, 0};
    devkit::PutLittleEndian(d, npp, 4);
    d += std::string(6, '\0');
    return d;
}

std::string MettlerShopData(const std::string& name) {
    std::string d{0x01, 0x00};
    d += devkit::FitText(devkit::ToOem(CutTo(name, kMettlerShopWidth)), kMettlerShopWidth, '\0');
    d.push_back('\0');
    return d;
}

// The text is not converted to the OEM code page here, unlike the shop name, and is padded with
// blanks rather than zeros.
std::string MettlerBarcodeData(const std::string& text) {
    std::string d{0x01, 0x01};
    return d + devkit::FitText(text, kMettlerBarcodeWidth, ' ');
}

// Starts from 700 zero bytes and sets only the listed offsets. The three captions fill bytes 174
// to 233, which no entry of the fixed table touches, and each replaces exactly 20 bytes, so the
// size stays the same.
std::string MettlerLayoutData() {
    std::string d(kMettlerLayoutSize, '\0');
    static const std::pair<uint16_t, uint8_t> fixed[] = {
        {0, 0x01},   {2, 0xD0},   {3, 0x01},   {4, 0xF0},   {63, 0x01},  {66, 0x01},  {68, 0x01},  {70, 0x28},
        {72, 0xD0},  {73, 0x01},  {84, 0x01},  {86, 0xA8},  {88, 0x20},  {90, 0xD0},  {91, 0x01},  {102, 0x02},
        {103, 0x02}, {104, 0x02}, {126, 0xFC}, {128, 0xF0}, {130, 0xE4}, {150, 0x30}, {152, 0x5C}, {154, 0x88},
        {414, 0x01}, {415, 0x01}, {420, 0x08}, {422, 0x78}, {426, 0x30}, {428, 0x30}, {488, 0x01}, {490, 0x50},
        {496, 0x10}, {498, 0x50}, {500, 0x06}, {502, 0x07}, {504, 0x40}, {505, 0x01}, {506, 0x30}, {519, 0x03},
        {521, 0x09}, {522, 0x40}, {523, 0x01}, {524, 0x5A}, {540, 0x06}, {542, 0x07}, {544, 0x40}, {545, 0x01},
        {546, 0x82},
    };
    for (const auto& [at, value] : fixed) d[at] = char(value);
    static const std::pair<uint16_t, const char*> captions[] = {{174, "ВЕС:"}, {194, "ЦЕНА:"}, {214, "СУММА:"}};
    for (const auto& [at, text] : captions) d.replace(at, 20, devkit::FitText(devkit::ToOem(text), 20, '\0'));
    return d;
}

std::string MettlerLabelFieldData(uint8_t n) {
    return std::string{char(n), 0, 0x01, 0, 0x01, 0, 0x04, 0x01, 0x01, 0, 0, 0, 0, 0, 0x09, 0, 0, 0};
}

// ---- receiver -----------------------------------------------------------------------------------

void CMettlerAnswerReader::Start() {
    // Needed before every request: a reader still complete from the last one would ignore the new
    // answer and report the old result.
    m_complete = false;
    m_result = kMettlerOk;
    m_rx.clear();
    m_data.clear();
}

void CMettlerAnswerReader::Finish(int result) {
    m_result = result;
    m_complete = true;
}

bool CMettlerAnswerReader::Feed(const char* data, size_t length) {
    if (m_complete) return true;
    if (length == 0) return false;
    // A 06 is a confirmation only as a lone byte with nothing buffered; inside a frame that has
    // begun it is ordinary data.
    if (m_rx.empty() && length == 1 && Byte(std::string_view(data, 1), 0) == 0x06) {
        Finish(kMettlerOk);
        return true;
    }
    if (m_rx.size() + length > kMettlerReceiveLimit) {
        m_rx.clear();
        Finish(kMettlerOverflow);
        return true;
    }
    m_rx.append(data, length);
    // What cannot begin an answer is dropped; the request waits on.
    if (Byte(m_rx, 0) != 0x66 || (m_rx.size() >= 2 && Byte(m_rx, 1) != 0x02)) {
        m_rx.clear();
        return false;
    }
    if (m_rx.size() < 4) return false;
    // With n = 10 the frame has 20 bytes: the checksum covers bytes 2 to 17 and stands in bytes 18
    // and 19, and the data are bytes 16 and 17. An n below 8 is refused because n - 8 would wrap,
    // and bytes beyond the total spoil the answer. A shorter buffer waits for the next chunk.
    const size_t n = size_t(devkit::ReadLittleEndian(m_rx, 2, 2));
    const size_t total = n + kAnswerExtra;
    if (total > kMettlerReceiveLimit) {
        m_rx.clear();
        Finish(kMettlerOverflow);
    } else if (n < 8) {
        Finish(kMettlerBadData);
    } else if (m_rx.size() > total) {
        Finish(kMettlerBadData);
    } else if (m_rx.size() == total) {
        const uint16_t crc = uint16_t(devkit::ReadBigEndian(m_rx, n + 8, 2));
        if (crc != MettlerCrc(std::string_view(m_rx).substr(2, n + 6))) {
            Finish(kMettlerBadCrc);
        } else {
            m_data = m_rx.substr(kAnswerDataAt, n - 8);
            Finish(kMettlerOk);
        }
    }
    return m_complete;
}

// ---- the link -----------------------------------------------------------------------------------

CMettler::CMettler(CSerial& port) : CDualLink(Kind::Tcp, port) {}

// Shutdown runs while the reader and the gate that the link's callbacks use still exist.
CMettler::~CMettler() { Shutdown(); }

bool CMettler::SetTcpPeer(const char* host, int) { return CClientSocket::SetTcpPeer(host, kMettlerPort); }

// Passes the result through m_answers, from which Answered() is told. The first list holds the
// results that came without a whole answer; busy stands apart because no request was sent.
int CMettler::Exchange(uint16_t code, uint8_t operation, std::string_view data, std::string* answer) {
    return m_answers.Keep(Ask(code, operation, data, answer), {kMettlerLinkError, kMettlerTimeout, kMettlerClosed},
                          {kMettlerBusy});
}

// Returns a MettlerResult. The answer is cleared first and filled only on success, so after a
// failure it is empty.
int CMettler::Ask(uint16_t code, uint8_t operation, std::string_view data, std::string* answer) {
    if (answer) answer->clear();
    auto lock = m_gate.Hold();
    if (!m_gate.Begin(lock)) return kMettlerBusy;
    lock.unlock();
    // Connecting runs without the lock: the socket thread reports through OnClose meanwhile.
    const bool reached = Reach();
    lock.lock();
    if (!reached) {
        m_gate.End(lock, false);
        return kMettlerLinkError;
    }
    // Reset after connecting and before sending: a close reported while connecting must not end
    // this request, and the reader must be ready before an answer can come.
    m_reader.Start();
    m_closed = false;
    lock.unlock();
    const bool sent = Transmit(MettlerFrame(code, operation, data));
    // Done without the lock, since OnClose takes it too.
    if (!sent) Disconnect();
    lock.lock();
    if (!sent) {
        m_gate.End(lock, false);
        return kMettlerLinkError;
    }
    if (!m_gate.Wait(lock, Timeout("mettler.answer", 1000ms), [&] { return m_reader.Complete() || m_closed; })) {
        m_gate.End(lock, true);
        lock.unlock();
        // Dropping the connection keeps a late answer from being taken for the answer to the next
        // request.
        Disconnect();
        return kMettlerTimeout;
    }
    // A complete answer counts even if the connection closed right after it.
    const int result = m_reader.Complete() ? m_reader.Result() : kMettlerClosed;
    if (answer && result == kMettlerOk) *answer = m_reader.Data();
    m_gate.End(lock, false);
    return result;
}

// Bytes that come when no request is waiting, or after its answer is complete, are dropped. The
// waiting thread is woken only once the reader has a final result, good or bad.
void CMettler::OnReceive(const char* data, size_t length) {
    auto lock = m_gate.Hold();
    if (!m_gate.Accepting(lock) || m_reader.Complete()) return;
    if (m_reader.Feed(data, length)) m_gate.Notify(lock);
}

void CMettler::OnClose(int index) {
    // The link is down before the waiting command hears of it: its caller's next command must
    // find it closed and connect again, not send into the old socket.
    CClientSocket::OnClose(index);
    auto lock = m_gate.Hold();
    // Only a close of index 0 during a request ends the wait; Ask then returns kMettlerClosed at
    // once instead of waiting for the time-out.
    if (m_gate.Accepting(lock) && index == 0) {
        m_closed = true;
        m_gate.Notify(lock);
    }
}
