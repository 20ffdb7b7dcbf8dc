/*
 * Builds the scale's binary requests, puts its answers together from TCP chunks and runs one
 * request and answer at a time. The frame functions only turn goods, shop lines, captions and the
 * layout into bytes; Exchange sends them. Exchange arms the reader, transmits and waits on the
 * gate, while OnReceive feeds the reader and wakes the waiting caller, and OnClose wakes it when
 * the socket drops. The reader and the closed flag are shared by both sides and touched only under
 * the gate's lock, which is let go while connecting and sending.
 */
#include "server/peripherals/digism300/digism300.h"

#include <arpa/inet.h>

#include <climits>

#include "common/strict_number.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"
#include "server/devkit/command_fields.h"
#include "server/devkit/device_text.h"

using namespace std::chrono_literals;

namespace {

// A text run: attribute, length, OEM text (already cut to its width).
std::string Run(uint8_t attribute, const std::string& oem) {
    std::string r(1, char(attribute));
    // One byte holds the length, so a run cannot pass 255 characters; the widest text built here
    // is cut to 54.
    r.push_back(char(oem.size()));
    r += oem;
    return r;
}

std::string Oem(const std::string& text, size_t width) { return devkit::ToOem(CutTo(text, width)); }

}  // namespace

// The fields are read into locals and assigned only after all three pass, which is what leaves the
// settings untouched on a refusal. The fields 1, 22 and 0 give extra info on, prefix 22 and format
// off. Text without any TAB is not examined at all and counts as zeros.
devkit::Fit ParseDigiSettings(std::string_view eqInfo, DigiSettings& settings) {
    const std::string text(CutTo(eqInfo, 250));
    const size_t tab1 = text.find('\t');
    const size_t tab2 = tab1 == std::string::npos ? tab1 : text.find('\t', tab1 + 1);
    // The flags are on when not 0; the prefix goes out as two BCD digits.
    long long extra = 0, prefix = 0, format = 0;
    devkit::Fit fits[3] = {devkit::Fit::Fits, devkit::Fit::Fits, devkit::Fit::Fits};
    if (tab1 != std::string::npos) fits[0] = devkit::WholeFits(text.substr(0, tab1), LLONG_MIN, LLONG_MAX, extra);
    if (tab2 != std::string::npos) {
        fits[1] = devkit::WholeFits(text.substr(tab1 + 1, tab2 - tab1 - 1), 0, MaxOfDigits(2), prefix);
        fits[2] = devkit::WholeFits(text.substr(tab2 + 1), LLONG_MIN, LLONG_MAX, format);
    }
    // Two passes put Malformed ahead of Outside: a prefix of 100 beside a format that is no number
    // is reported as Malformed.
    for (devkit::Fit bad : {devkit::Fit::Malformed, devkit::Fit::Outside})
        for (devkit::Fit f : fits)
            if (f == bad) return bad;
    settings.extraInfo = extra != 0;
    settings.prefix = uint8_t(prefix);
    settings.format = format != 0;
    return devkit::Fit::Fits;
}

// Always six bytes: record 123 ends the head as 00 00 01 23. A read request is this head alone,
// without a length field.
std::string DigiHead(uint8_t command, uint8_t table, uint32_t record) {
    std::string f{char(command), char(table)};
    return f + devkit::NumberToPackedBcd(record, 4);
}

std::string DigiWriteFrame(uint8_t table, uint32_t record, std::string_view body) {
    std::string f = DigiHead(kDigiWrite, table, record);
    // Eight is the six-byte head plus this two-byte field: a body of 10 bytes makes a frame of 18,
    // and the field says 16.
    devkit::PutBigEndian(f, 8 + body.size() - 2, 2);
    f += body;
    return f;
}

std::string DigiPluFrame(const DigiPlu& plu, const DigiSettings& settings) {
    std::string b{0x18, 0x00, 0x0D, char(0xA0), 0x04};
    b += devkit::NumberToPackedBcd(plu.price, 4);
    b.push_back(0x11);
    b.push_back(settings.format ? 0x04 : 0x05);
    b += devkit::NumberToPackedBcd(settings.prefix, 1);
    // Without the format flag the code moves up one digit: 12345 goes out as 12 34 50, and with
    // the flag as 01 23 45. The cast comes before the factor so that the product cannot overflow
    // 32 bits.
    b += devkit::NumberToPackedBcd(uint64_t(plu.itemCode) * (settings.format ? 1 : 10), 3);
    b += std::string(3, '\0');
    b += devkit::NumberToPackedBcd(plu.shelfDays, 2);
    b += Run(0x07, Oem(plu.name1, kDigiNameWidth));
    b.push_back(0x0D);
    b += Run(0x07, Oem(plu.name2, kDigiNameWidth));
    b.push_back(0x0C);
    // Twelve message runs go out whatever the goods have: missing lines are sent as empty runs and
    // lines past the twelfth are dropped. 0D follows each run but the last, which 0C closes.
    for (size_t i = 0; i < kDigiMessageCount; ++i) {
        const std::string line = i < plu.messages.size() ? plu.messages[i] : std::string();
        b += Run(0x03, Oem(line, kDigiMessageWidth));
        b.push_back(i + 1 == kDigiMessageCount ? 0x0C : 0x0D);
    }
    b.push_back(0x00);
    return DigiWriteFrame(kDigiGoods, plu.npp, b);
}

std::string DigiShopFrame(const std::string& line1, const std::string& line2) {
    std::string b{0x00, 0x00};
    b += Run(0x03, Oem(line1, kDigiShopWidth));
    b.push_back(0x0D);
    b += Run(0x02, Oem(line2, kDigiShopWidth));
    b.push_back(0x0C);
    return DigiWriteFrame(kDigiShop, 1, b);
}

std::string DigiCaptionFrame(uint32_t record, const std::string& text) {
    std::string b{0x00, 0x00};
    b += Run(0x04, Oem(text, kDigiCaptionWidth));
    b.push_back(0x0C);
    return DigiWriteFrame(kDigiCaption, record, b);
}

// The layout is a zero-filled record of fixed size with bytes set by offset. The fixed table and
// the computed fields share no offsets, and every offset has to stay below kDigiLayoutSize, as
// indexing the string checks nothing.
std::string DigiLayoutFrame(bool extraInfo) {
    std::string f(kDigiLayoutSize, '\0');
    const std::string head = DigiHead(kDigiWrite, kDigiLayout, 1);
    f.replace(0, head.size(), head);
    const unsigned length = extraInfo ? 60 : 30;
    auto put16 = [&](size_t at, unsigned value) {
        f[at] = char(value >> 8);
        f[at + 1] = char(value & 0xFF);
    };
    put16(6, kDigiLayoutSize - 2);
    static const std::pair<uint16_t, uint8_t> fixed[] = {
        {8, 0x01},   {9, 0xC0},   {22, 0x01},  {23, 0x40},  {27, 0x70},  {28, 0x07},  {29, 0x07},  {30, 0x01},
        {31, 0x63},  {33, 0x24},  {35, 0x70},  {36, 0x04},  {37, 0x07},  {38, 0x01},  {39, 0x63},  {41, 0x44},
        {43, 0x70},  {44, 0x04},  {45, 0x07},  {55, 0x10},  {57, 0x44},  {59, 0x70},  {60, 0x04},  {61, 0x06},
        {75, 0x70},  {77, 0x40},  {78, 0x01},  {79, 0x90},  {109, 0x04}, {113, 0x70}, {115, 0x40}, {117, 0xC8},
        {121, 0x04}, {125, 0x70}, {127, 0x28}, {128, 0x01}, {129, 0xB0}, {141, 0x88}, {143, 0x44}, {145, 0x70},
        {146, 0x04}, {147, 0x06}, {185, 0x10}, {187, 0x5A}, {192, 0x01}, {193, 0x98}, {761, 0xE0}, {763, 0x3E},
        {765, 0x70}, {767, 0x1C}, {769, 0x50}, {773, 0xE0}, {775, 0x20}, {777, 0x70}, {779, 0x1C}, {781, 0x50},
        {785, 0xE0}, {789, 0x70}, {791, 0x1C}, {793, 0x50},
    };
    for (const auto& [at, value] : fixed) f[at] = char(value);
    // A length of 60 puts 480, 344, 440 and 256 into these fields, a length of 30 puts 240, 104,
    // 200 and 16. The subtraction is unsigned, so a length under 28 would wrap.
    put16(10, length * 8);
    put16(72, (length - 17) * 8);
    put16(122, (length - 5) * 8);
    put16(190, (length - 28) * 8);
    f[189] = char(extraInfo ? 0x70 : 0x00);
    return f;
}

// Each size check covers the next length byte before it is read. With a first line of 5 characters
// its text starts at 10, the second length is at 17 and the second text at 18. On failure both
// lines are left empty.
bool DigiShopLines(const std::string& answer, std::string& line1, std::string& line2) {
    line1.clear();
    line2.clear();
    if (answer.size() < 10) return false;
    const size_t len1 = devkit::Byte(answer, 9);
    if (answer.size() < 13 + len1) return false;
    const size_t len2 = devkit::Byte(answer, 12 + len1);
    if (answer.size() < 13 + len1 + len2) return false;
    line1 = std::string(CutTo(devkit::FromOem(answer.substr(10, len1)), kDigiShopWidth));
    line2 = std::string(CutTo(devkit::FromOem(answer.substr(13 + len1, len2)), kDigiShopWidth));
    return true;
}

// ---- receiver -----------------------------------------------------------------------------------

int DigiByteResult(uint8_t byte) {
    switch (byte) {
    case kDigiAck: return kDigiOk;
    case kDigiNak: return kDigiNoData;
    case kDigiFull: return kDigiNoMemory;
    // The byte is taken as signed, so FF becomes -1 and codes from 80 up cannot meet the
    // DigiResult values.
    default: return int(int8_t(byte));
    }
}

void CDigiAnswerReader::Start(bool record) {
    m_record = record;
    m_complete = false;
    m_result = kDigiOk;
    m_rx.clear();
}

void CDigiAnswerReader::Finish(int result) {
    m_result = result;
    m_complete = true;
}

bool CDigiAnswerReader::Feed(const char* data, size_t length) {
    if (m_complete) return true;
    if (length == 0) return false;
    // The zero test applies only to the first byte of a record; once bytes are collected, a later
    // chunk may start with any value.
    if (!m_record || (m_rx.empty() && data[0] != 0)) {
        // A write's answer, or the scale's code instead of a record. Only a lone byte is one of the
        // scale's codes; a longer answer's first byte is the result as it stands (06 06 is 6).
        m_rx.assign(1, data[0]);
        Finish(length == 1 ? DigiByteResult(uint8_t(data[0])) : int(int8_t(data[0])));
        return true;
    }
    m_rx.append(data, std::min(length, kDigiReceiveLimit));
    if (m_rx.size() < 8) return false;
    // The length sits in bytes 6 and 7, hence the wait for eight bytes: 00 10 means 18 in all. An
    // impossible length ends the answer at once instead of leaving the caller to time out, and
    // bytes past the record's end are cut off.
    const size_t total = size_t(devkit::ReadBigEndian(m_rx, 6, 2)) + 2;
    if (total >= kDigiReceiveLimit) {
        m_rx.clear();
        Finish(kDigiOverflow);
    } else if (total < 8) {
        Finish(kDigiBadData);
    } else if (m_rx.size() >= total) {
        m_rx.resize(total);
        Finish(kDigiOk);
    }
    return m_complete;
}

// ---- the link -----------------------------------------------------------------------------------

CDigiTCP::CDigiTCP(CSerial& port) : CDualLink(Kind::Tcp, port) {}

// The socket's thread delivers into the gate and the reader, so it has to end before they are
// destroyed. A derived class that has already called Shutdown makes this a repeated call.
CDigiTCP::~CDigiTCP() { Shutdown(); }

// The first call resolves the host; the second sets the port derived from the resolved address, so
// one ending in .25 gives port 2025.
bool CDigiTCP::SetTcpPeer(const char* host, int port) {
    if (!CClientSocket::SetTcpPeer(host, port)) return false;
    const uint32_t address = ntohl(TcpPeer().sin_addr.s_addr);
    return CClientSocket::SetTcpPeer(host, 2000 + int(address & 0xFF));
}

// Returns a DigiResult or the scale's own code, and fills the record only on kDigiOk. Every path
// after Begin must reach End, or the gate would stay taken by a finished command.
int CDigiTCP::Exchange(const std::string& frame, std::string* record) {
    if (record) record->clear();
    auto lock = m_gate.Hold();
    if (!m_gate.Begin(lock)) return kDigiBusy;
    lock.unlock();
    // Connecting runs without the lock: the socket thread reports through OnClose meanwhile.
    const bool reached = Reach();
    lock.lock();
    if (!reached) {
        m_gate.End(lock, false);
        return kDigiLinkError;
    }
    // The reader is armed and the closed flag cleared before sending, since the answer can arrive
    // while Transmit is still running.
    m_reader.Start(devkit::Byte(frame, 0) == kDigiRead);
    m_closed = false;
    lock.unlock();
    const bool sent = Transmit(frame);
    lock.lock();
    if (!sent) {
        m_gate.End(lock, false);
        return kDigiNoData;
    }
    if (!m_gate.Wait(lock, Timeout("digism300.answer", 3000ms), [&] { return m_reader.Complete() || m_closed; })) {
        m_gate.End(lock, true);
        return kDigiTimeout;
    }
    // A complete answer wins over a close, so a scale that answers and hangs up at once still
    // counts as having answered.
    const int result = m_reader.Complete() ? m_reader.Result() : kDigiClosed;
    if (record && result == kDigiOk) *record = m_reader.Record();
    m_gate.End(lock, false);
    return result;
}

void CDigiTCP::OnReceive(const char* data, size_t length) {
    auto lock = m_gate.Hold();
    if (!m_gate.Accepting(lock) || m_reader.Complete()) return;
    if (m_reader.Feed(data, length)) m_gate.Notify(lock);
}

void CDigiTCP::OnClose(int index) {
    // The link is down before the waiting command hears of it: its caller's next command must
    // find it closed and connect again, not send into the old socket.
    CClientSocket::OnClose(index);
    auto lock = m_gate.Hold();
    if (m_gate.Accepting(lock) && index == 0) {
        m_closed = true;
        m_gate.Notify(lock);
    }
}

int CDigiTCP::WritePlu(const DigiPlu& plu) { return Exchange(DigiPluFrame(plu, settings)); }

int CDigiTCP::WriteLabelText(uint32_t record, const std::string& text) {
    return Exchange(DigiCaptionFrame(record, text));
}

int CDigiTCP::WriteLabelFormat() {
    static const char* const captions[] = {"ВЕС", "ЦЕНА", "СТОИМ"};
    // The loop bound and the captions array must change together, as record N takes caption N - 1.
    for (uint32_t record = 1; record <= 3; ++record) {
        const int r = WriteLabelText(record, captions[record - 1]);
        if (r != kDigiOk) return r;
    }
    return Exchange(DigiLayoutFrame(settings.extraInfo));
}
