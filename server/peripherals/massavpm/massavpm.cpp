/*
 * Builds and judges the frames and files of the scale and runs its requests one at a time. A
 * request is framed and sent by Ask, which then waits at the gate, while the receiving callbacks
 * put the answer together, judge it and mark the request done. The request's state is shared
 * between the waiting thread and the callbacks under the gate's lock, and a callback drops
 * whatever comes when no answer is awaited. The file builders and verdict functions keep no state:
 * they lay out bytes or compare an answer with what was asked.
 */
#include "server/peripherals/massavpm/massavpm.h"

#include "common/text.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"

using namespace std::chrono_literals;
using devkit::Byte;

namespace {

constexpr char kHead[] = "\xF8\x55\xCE";
constexpr size_t kFrameExtra = 7;  // head, length, check
// The 26 data bytes, the command byte and the 7 bytes of kFrameExtra make 34.
constexpr size_t kProbeFrame = 34;
constexpr size_t kProbeData = 26;

void Put16(std::string& out, uint64_t value) { devkit::PutLittleEndian(out, value, 2); }
unsigned Get16(std::string_view bytes, size_t at) { return unsigned(devkit::ReadLittleEndian(bytes, at, 2)); }

// Layout bytes of a 30 mm label; the lengths 40 and 60 change a few of them.
const std::pair<uint16_t, uint8_t> kLayout30[] = {
    {4, 0x94},   {5, 0x01},   {7, 0x1E},   {9, 0x14},   {10, 0x09},  {11, 0x36},  {12, 0x06},  {32, 0x28},
    {33, 0x11},  {34, 0x03},  {35, 0x0E},  {36, 0x05},  {38, 0x28},  {39, 0x0C},  {40, 0x03},  {41, 0x0E},
    {42, 0x05},  {44, 0x28},  {45, 0x06},  {46, 0x05},  {47, 0x0E},  {48, 0x07},  {62, 0x02},  {63, 0x11},
    {64, 0x03},  {65, 0x08},  {66, 0x03},  {74, 0x0F},  {75, 0x11},  {76, 0x03},  {77, 0x08},  {78, 0x03},
    {105, 0x06}, {106, 0x0A}, {108, 0x01}, {122, 0x1C}, {123, 0x11}, {124, 0x03}, {125, 0x0C}, {126, 0x03},
    {128, 0x1C}, {129, 0x0C}, {130, 0x03}, {131, 0x08}, {132, 0x03}, {134, 0x1C}, {135, 0x06}, {136, 0x03},
    {137, 0x08}, {138, 0x03}, {172, 0x04}, {173, 0x36}, {174, 0x05}, {213, 0x14}, {214, 0x09}, {215, 0x36},
    {216, 0x06}, {230, 0x28}, {231, 0x11}, {232, 0x03}, {233, 0x0E}, {234, 0x05}, {242, 0x28}, {243, 0x0C},
    {244, 0x03}, {245, 0x0E}, {246, 0x05}, {248, 0x28}, {249, 0x06}, {250, 0x05}, {251, 0x0E}, {252, 0x07},
    {260, 0x02}, {261, 0x11}, {262, 0x03}, {263, 0x08}, {264, 0x03}, {272, 0x0F}, {273, 0x11}, {274, 0x03},
    {275, 0x08}, {276, 0x03}, {303, 0x06}, {304, 0x0A}, {306, 0x01}, {320, 0x1C}, {321, 0x11}, {322, 0x03},
    {323, 0x0C}, {324, 0x03}, {326, 0x1C}, {327, 0x0C}, {328, 0x03}, {329, 0x08}, {330, 0x03}, {332, 0x1C},
    {333, 0x06}, {334, 0x03}, {335, 0x08}, {336, 0x03}, {370, 0x04}, {371, 0x36}, {372, 0x05},
};
// Byte 7 carries the label length itself: 0x1E is 30 above, 0x28 is 40 here and 0x3C is 60 below.
// GetConfig reads the length back from that byte.
const std::pair<uint16_t, uint8_t> kLayout40[] = {{7, 0x28},   {9, 0x1E},   {15, 0x14},  {16, 0x0A},
                                                  {17, 0x36},  {18, 0x03},  {213, 0x1E}, {219, 0x14},
                                                  {220, 0x0A}, {221, 0x36}, {222, 0x03}};
const std::pair<uint16_t, uint8_t> kLayout60[] = {{7, 0x3C},   {9, 0x32},   {15, 0x14},  {16, 0x1E},
                                                  {17, 0x36},  {18, 0x03},  {213, 0x32}, {219, 0x14},
                                                  {220, 0x1E}, {221, 0x36}, {222, 0x03}};

}  // namespace

// A CRC with polynomial 0x1021 and start value 0, but each byte enters at the low end instead of
// being mixed into the high one. The common form therefore gives other values: here the single
// byte 01 yields 0x0001, and 01 00 00 yields 0x1021.
uint16_t VpmCheck(std::string_view bytes) {
    uint16_t value = 0;
    for (char c : bytes) {
        // The high byte about to be shifted out is reduced bit by bit; its remainder in t is then
        // folded into the shifted value.
        uint16_t a = value & 0xFF00, t = 0;
        for (int bit = 0; bit < 8; ++bit) {
            t = uint16_t((t ^ a) & 0x8000 ? (t << 1) ^ 0x1021 : t << 1);
            a = uint16_t(a << 1);
        }
        value = uint16_t(t ^ ((value << 8) | uint8_t(c)));
    }
    return value;
}

// The length and the check value cover the command byte plus the data, not the head. A probe
// without data becomes F8 55 CE 01 00 00 00 00.
std::string VpmFrame(uint8_t command, std::string_view data) {
    std::string body(1, char(command));
    body += data;
    std::string f(kHead, 3);
    Put16(f, body.size());
    f += body;
    Put16(f, VpmCheck(body));
    return f;
}

std::string VpmGoodsRecord(const VpmGoods& g) {
    std::string r;
    devkit::PutLittleEndian(r, g.npp, 4);
    Put16(r, 0);  // the record's length, set at the end
    r.push_back(g.piece ? 3 : 1);
    r.push_back(0);
    // The braces list characters, so these are the bytes 02 02 or 01 01, not a repeat count and a
    // character.
    r += g.piece ? std::string{2, 2} : std::string{1, 1};
    r.push_back(0);
    devkit::PutLittleEndian(r, g.price, 4);
    r += std::string(4, '\0');
    devkit::PutLittleEndian(r, g.itemCode, 4);
    const std::string& d = g.bestBefore;
    // The test for eight digits keeps stoi from throwing. 20250131 goes out as the bytes 25, 1,
    // 31; anything else as three zeros.
    if (d.size() == 8 && d.find_first_not_of("0123456789") == std::string::npos)
        r += {char(std::stoi(d.substr(2, 2))), char(std::stoi(d.substr(4, 2))), char(std::stoi(d.substr(6, 2)))};
    else
        r += std::string(3, '\0');
    r += std::string(3, '\0');
    // Days become minutes: 2 days are 2880, sent as 40 0B 00 00 00 00. The product is taken in 64
    // bits, as a large day count would overflow 32.
    devkit::PutLittleEndian(r, uint64_t(int64_t(g.bDays) * 1440), 6);
    r += std::string(9, '\0');
    const std::string name1(CutTo(g.name1, kVpmNameWidth)), name2(CutTo(g.name2, kVpmNameWidth));
    r.push_back(char(name1.size()));
    r += name1;
    if (!name2.empty()) {
        r += {0x0C, 0x00, char(name2.size())};
        r += name2;
    }
    r.push_back(0x0D);
    // The message lines share 400 bytes, three of them for each line's head.
    size_t total = 0, written = 0;
    for (size_t i = 0; i < g.lines.size() && i < kVpmLineCount; ++i) {
        std::string line(CutTo(g.lines[i], kVpmLineWidth));
        if (line.empty()) continue;
        // A line that does not fit is cut to what is left, and one with no room for even a
        // character is skipped. Seven lines of 54 characters use 7 * 57 = 399 bytes, so an eighth
        // is dropped; after 390 bytes, 7 characters still fit.
        if (total + 3 + line.size() > kVpmLinesLimit) {
            if (total + 3 >= kVpmLinesLimit) continue;
            line.resize(kVpmLinesLimit - 3 - total);
        }
        total += 3 + line.size();
        // The separator stands between lines only, so the first line has none, although the count
        // above allows for it.
        if (written++) r.push_back(0x0C);
        r += {0x00, char(line.size())};
        r += line;
    }
    // Without any text a single line of length zero takes the place of the lines.
    if (!written) r += std::string(2, '\0');
    r += {0x0D, 0x00, 0x00, 0x0D};
    // The stored length leaves out the number and the length field itself but counts the check
    // byte still to come. A record without names and lines has 53 bytes and stores 47. It must be
    // filled in before Sum8 runs, because the sum covers it.
    const size_t length = r.size() + 1;
    r[4] = char((length - 6) & 0xFF);
    r[5] = char((length - 6) >> 8);
    r.push_back(char(devkit::Sum8(r)));
    return r;
}

// Message 1 has the weight caption and message 2 the quantity caption; the rest is the same in
// both. Fields 11 to 13 and 19 repeat 1 to 3 and 9, and the other fields are written empty so that
// all 20 numbers are present.
std::string VpmMessageFile(const std::string& shop) {
    std::string f;
    const std::string text(CutTo(shop, kVpmShopWidth));
    for (unsigned message = 1; message <= 2; ++message) {
        for (unsigned field = 1; field <= 20; ++field) {
            std::string t;
            switch (field) {
            case 1:
            case 11: t = message == 1 ? "МАССА НЕТТО" : "КОЛИЧЕСТВО"; break;
            case 2:
            case 12: t = "ЦЕНА"; break;
            case 3:
            case 13: t = "СТОИМ."; break;
            case 9:
            case 19: t = text; break;
            default: break;
            }
            Put16(f, message);
            Put16(f, field);
            // The 3 counts the zero byte, the text's size byte and the closing 0D. A two-byte text
            // stores 5 and takes 11 bytes with its 6-byte head, which is the step VpmShopText
            // makes.
            Put16(f, t.size() + 3);
            f += {0x00, char(t.size())};
            f += t;
            f.push_back(0x0D);
        }
    }
    return f;
}

// Each record is a 4-byte number, a 2-byte width and 26 bytes padded with zeros, 32 in all.
// GetConfig relies on this when it takes the texts from offsets 6 and 38.
std::string VpmTemplateFile(const std::string& text1, const std::string& text2) {
    std::string f;
    unsigned n = 0;
    for (const std::string* t : {&text1, &text2}) {
        devkit::PutLittleEndian(f, ++n, 4);
        Put16(f, kVpmTemplateWidth);
        std::string field(CutTo(*t, kVpmTemplateWidth));
        field.resize(kVpmTemplateWidth, '\0');
        f += field;
    }
    return f;
}

// Starts from the 30 mm bytes and overwrites those that differ for 40 or 60, so the base table
// must be applied first. Any other length yields the 30 mm layout.
std::string VpmLayoutFile(int length) {
    std::string layout(kVpmLayoutSize, '\0');
    for (const auto& [at, value] : kLayout30) layout[at] = char(value);
    if (length == 40)
        for (const auto& [at, value] : kLayout40) layout[at] = char(value);
    if (length == 60)
        for (const auto& [at, value] : kLayout60) layout[at] = char(value);
    std::string f;
    for (char number : {1, 2}) {
        layout[0] = number;
        f += layout;
    }
    return f;
}

std::string VpmShopText(std::string_view file) {
    // A record needs at least 10 bytes to hold a character of text, so the bound also keeps the
    // reads below inside the file. Each step is at least 6 bytes, so even a zero length moves on
    // and the loop ends.
    for (size_t at = 0; at + 9 < file.size(); at += 6 + Get16(file, at + 4)) {
        if (Get16(file, at) == 1 && Get16(file, at + 2) == 9) {
            const size_t length = Byte(file, at + 7);
            // The size byte comes from the scale and is limited to the bytes that are there.
            return std::string(file.substr(at + 8, std::min(length, file.size() - at - 8)));
        }
    }
    return {};
}

// ---- frames -------------------------------------------------------------------------------------

void CVpmFramer::Start() {
    m_complete = false;
    m_result = kVpmOk;
    m_rx.clear();
}

// Keeps its state between calls, so a frame may come in any pieces. Bytes after a complete frame
// in the same chunk are ignored.
bool CVpmFramer::Feed(const char* data, size_t length) {
    for (size_t i = 0; i < length && !m_complete; ++i) {
        const char c = data[i];
        const size_t at = m_rx.size();
        if (at < 3 && c != kHead[at]) {
            if (m_strict) {
                m_result = kVpmBadFormat;
                m_complete = true;
            }
            m_rx.clear();  // noise before a frame on a serial line
            continue;
        }
        m_rx.push_back(c);
        if (m_rx.size() < 5) continue;
        const size_t total = Get16(m_rx, 3) + kFrameExtra;
        // A length of zero has no command byte, and one above 1393 would pass the receive limit.
        // TCP ends the request with an error, while a serial line drops the bytes and looks for
        // the next head.
        if (total > kVpmReceiveLimit || total == kFrameExtra) {
            if (m_strict) {
                m_result = kVpmBadLength;
                m_complete = true;
            }
            m_rx.clear();
        } else if (m_rx.size() == total) {
            m_complete = true;
        }
    }
    return m_complete;
}

// An error answer is recognised by its command byte before the length and check value are looked
// at. On success the answer keeps the command byte at position 0, where the block verdicts expect
// it.
int VpmJudgeFrame(const std::string& f, std::string& answer) {
    answer.clear();
    if (f.compare(0, 3, kHead, std::min<size_t>(3, f.size())) != 0 || f.size() < 3) return kVpmBadFormat;
    if (f.size() < 6) return kVpmBadLength;
    if (Byte(f, 5) == kVpmError) return kVpmCommandError;
    const size_t length = Get16(f, 3);
    if (length == 0 || f.size() < length + kFrameExtra) return kVpmBadLength;
    if (Get16(f, 5 + length) != VpmCheck(std::string_view(f).substr(5, length))) return kVpmBadCheck;
    answer = f.substr(5, length);
    return kVpmOk;
}

int VpmJudgeProbe(const std::string& f, std::string& answer) {
    answer.clear();
    if (f.size() != kProbeFrame) return kVpmBadLength;
    // The count of 6 is needed because the literal contains a zero byte. 1B is 27, the command and
    // 26 data bytes, which are also what the check value covers.
    if (f.compare(0, 6, "\xF8\x55\xCE\x1B\x00\x01", 6) != 0) return kVpmBadFormat;
    if (Get16(f, 32) != VpmCheck(std::string_view(f).substr(5, 27))) return kVpmBadCheck;
    answer = f.substr(6, kProbeData);
    return kVpmOk;
}

// The scale must echo the type, count and number of the block just sent, so the answer to another
// block is not taken for this one.
int VpmWriteVerdict(const std::string& a, uint8_t type, uint16_t count, uint16_t number) {
    if (a.size() < 6) return kVpmBadLength;
    if (Byte(a, 0) == kVpmWriteRefused) return kVpmWriteFailed;
    if (Byte(a, 0) != kVpmWriteDone) return kVpmBadFormat;
    if (Byte(a, 1) != type) return kVpmBadType;
    if (Get16(a, 2) != count) return kVpmWriteFailed;
    if (Get16(a, 4) != number) return kVpmBadRecord;
    return kVpmOk;
}

// The answer holds the command, type, count, number and length in its first 8 bytes and the data
// after them. The number must be 1, the block ReadFileBlock asks for; the count is not looked at.
int VpmReadVerdict(const std::string& a, uint8_t type, size_t room, std::string& data) {
    data.clear();
    if (a.size() < 6) return kVpmBadLength;
    if (Byte(a, 0) == kVpmReadRefused) return kVpmReadFailed;
    if (Byte(a, 0) != kVpmReadDone) return kVpmBadFormat;
    if (Byte(a, 1) != type) return kVpmBadType;
    if (Get16(a, 4) != 1) return kVpmBadRecord;
    if (a.size() < 8) return kVpmBadLength;
    const size_t length = Get16(a, 6);
    if (length > room) return kVpmOverflow;
    // A length beyond what came would read past the answer.
    if (a.size() < 8 + length) return kVpmBadLength;
    data = a.substr(8, length);
    return kVpmOk;
}

// ---- the link -----------------------------------------------------------------------------------

CMassaVPM::CMassaVPM(bool tcp, CSerial& port)
    : CDualLink(tcp ? Kind::Tcp : Kind::Serial, port), tcpMode(tcp), m_framer(tcp) {}

CMassaVPM::~CMassaVPM() { Shutdown(); }

bool CMassaVPM::Open() { return tcpMode && Create(kModeTcp | kModeUdp | kModeIcmp); }

bool CMassaVPM::SetTcpPeer(const char* host, int port) {
    if (!CClientSocket::SetTcpPeer(host, port)) return false;
    return SetUdpPeer(host, port);
}

// The three codes listed are those where nothing came back. A refusal or a spoiled frame still
// means that the scale replied.
int CMassaVPM::Exchange(const std::string& frame, bool probe, std::string* answer) {
    return m_answers.Keep(Ask(frame, probe, answer), {kVpmNoAnswer, kVpmSendFailed, kVpmClosed});
}

// Holds m_turn for the whole request, so a second caller waits until this one has its result. The
// answer is filled on kVpmOk alone and is empty otherwise.
int CMassaVPM::Ask(const std::string& frame, bool probe, std::string* answer) {
    if (answer) answer->clear();
    std::lock_guard turn(m_turn);
    auto lock = m_gate.Hold();
    if (!m_gate.Begin(lock)) return kVpmSendFailed;
    // The state is reset before anything is sent, since the answer may arrive before the send call
    // returns.
    m_framer.Start();
    m_probe = probe;
    m_done = false;
    m_result = kVpmOk;
    m_answer.clear();
    // The callbacks need this lock to store the answer, so it is not held while sending.
    lock.unlock();
    const bool sent = probe && tcpMode ? SendTo(frame.data(), frame.size()) : Transmit(frame);
    lock.lock();
    if (!sent) {
        m_gate.End(lock, false);
        return kVpmSendFailed;
    }
    if (!m_gate.Wait(lock, Timeout("massavpm.answer", 1000ms), [&] { return m_done; })) {
        // Only this exit passes true to End: the request has gone out and its answer may still
        // come.
        m_gate.End(lock, true);
        return kVpmNoAnswer;
    }
    const int result = m_result;
    if (answer && result == kVpmOk) *answer = m_answer;
    m_gate.End(lock, false);
    return result;
}

int CMassaVPM::Request(uint8_t command, std::string_view data, std::string* answer) {
    return Exchange(VpmFrame(command, data), false, answer);
}

int CMassaVPM::Probe(std::string* answer) { return Exchange(VpmFrame(kVpmProbe, {}), true, answer); }

int CMassaVPM::WriteFileBlock(uint8_t type, uint16_t number, uint16_t count, std::string_view data) {
    std::string d(1, char(type));
    Put16(d, count);
    Put16(d, number);
    Put16(d, data.size());
    d += data;
    std::string answer;
    const int result = Request(kVpmWriteBlock, d, &answer);
    return result != kVpmOk ? result : VpmWriteVerdict(answer, type, count, number);
}

int CMassaVPM::ReadFileBlock(uint8_t type, size_t room, std::string& data) {
    data.clear();
    std::string answer;
    // The five bytes are the type, a count of 0 and the block number 1, low bytes first.
    const int result = Request(kVpmReadBlock, std::string{char(type), 0, 0, 1, 0}, &answer);
    return result != kVpmOk ? result : VpmReadVerdict(answer, type, room, data);
}

// The caller holds the gate's lock and notifies the waiting thread afterwards.
void CMassaVPM::Take(const std::string& frame, bool probeAnswer) {
    m_result = probeAnswer ? VpmJudgeProbe(frame, m_answer) : VpmJudgeFrame(frame, m_answer);
    m_done = true;
}

void CMassaVPM::OnReceive(const char* data, size_t length) {
    auto lock = m_gate.Hold();
    // Over TCP only the block commands are answered; the probe's answer comes by UDP.
    if (!m_gate.Accepting(lock) || m_done || (tcpMode && m_probe)) return;
    if (!m_framer.Feed(data, length)) return;
    // The framer reports an error in strict mode only, and its buffer is then empty, so there is
    // no frame to judge.
    if (m_framer.Result() != kVpmOk) {
        m_result = m_framer.Result();
        m_done = true;
    } else {
        const std::string& f = m_framer.Frame();
        // On a serial line both kinds of answer come this way, so the command byte picks the
        // verdict.
        Take(f, !tcpMode && Byte(f, 5) == kVpmProbeAnswer);
    }
    m_gate.Notify(lock);
}

// A datagram is judged as one whole frame, without the framer, and only while a probe waits.
void CMassaVPM::OnReceiveFrom(const char* data, size_t length) {
    auto lock = m_gate.Hold();
    if (!m_gate.Accepting(lock) || m_done || !m_probe) return;
    Take(std::string(data, length), true);
    m_gate.Notify(lock);
}

void CMassaVPM::OnClose(int index) {
    // The link is down before the waiting command hears of it: its caller's next command must
    // find it closed and connect again, not send into the old socket.
    CClientSocket::OnClose(index);
    auto lock = m_gate.Hold();
    // A waiting probe is left alone: its answer comes by UDP and does not depend on the closed
    // connection.
    if (m_gate.Accepting(lock) && !m_done && index == 0 && !m_probe) {
        m_result = kVpmClosed;
        m_done = true;
        m_gate.Notify(lock);
    }
}
