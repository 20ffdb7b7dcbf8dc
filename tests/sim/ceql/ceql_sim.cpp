/*
 * Plays the register's end of a framed link with the server. OnByte turns the line's bytes into
 * control letters and frames, OnServerFrame checks a frame's CRC and sends it by its tag to the
 * goods, tape or answer code, and replies leave through SendFrame and SendRaw. A test first calls
 * Connect and waits for the server's hello, then calls Ask or its wrappers, which block until
 * OnAnswer sees the end of the answer. The loop, the ticker thread and the test share all state
 * under m_lock, and m_changed wakes the waiting calls. The Add methods build the tape that
 * SendTape later hands out.
 */
#include "tests/sim/ceql/ceql_sim.h"

#include "common/text.h"
#include "tests/sim/harness/test_scale.h"

#include <utility>

namespace sim {

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kEsc = 0x1B;
// These three values are announced in the head of each tape message, and SendTape builds its
// blocks from the same constants, so head and blocks agree.
constexpr size_t kPerBlock = 3;      // records per tape block
constexpr uint8_t kExtra = 1;        // filler bytes after each record
constexpr uint8_t kPairs = 1;        // trailer pairs of a block end
constexpr auto kRequestRetry = 1000ms;

// Appends the low `width` bytes and drops the rest. Signed values are cast to unsigned by the
// callers, so -1 in four bytes is FF FF FF FF.
void Le(std::string& out, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

// There is no bounds check: the caller must know that pos + width lies within the string.
uint64_t ReadLe(const std::string& s, size_t pos, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t(uint8_t(s[pos + i])) << (8 * i);
    return v;
}

// A string of spaces only becomes empty in the first loop, and substr(0) of an empty string is
// still valid.
std::string Trim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    size_t at = 0;
    while (at < s.size() && s[at] == ' ') ++at;
    return s.substr(at);
}

std::string Hex(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        out += digits[uint8_t(c) >> 4];
        out += digits[uint8_t(c) & 15];
        out += ' ';
    }
    return out;
}

}  // namespace

// The second argument is the CRC to go on from, which lets OnServerFrame carry a CRC over from one
// frame to the next. Started from 0, "123456789" gives 0x2189.
uint16_t CeqlSim::Crc(const std::string& bytes, uint16_t crc) {
    // CRC-16/KERMIT, bit by bit (the server computes it another way).
    for (char c : bytes) {
        crc ^= uint8_t(c);
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
    }
    return crc;
}

CeqlSim::CeqlSim(PtyPair& pty, Options options)
    : m_pty(pty), m_options(options),
      m_loop(pty, m_lock, [this](uint8_t b) { OnByte(b); }, DeviceLoop::Timing{false, [this] { OnIdle(); }}) {
    // OnIdle only gets a turn when the line is read empty, so the keep-alive has a thread of its
    // own. It starts in the constructor body, when the members Tick uses exist.
    m_ticker = std::thread([this] {
        while (!m_stop) {
            std::this_thread::sleep_for(20ms);
            Tick();
        }
    });
}

// Both lines must match in the same display. They are compared as OnAnswer stored them, converted
// and without outer spaces.
bool CeqlSim::Answer::Shows(const std::string& line1, const std::string& line2) const {
    for (const auto& d : displays)
        if (d.first == line1 && d.second == line2) return true;
    return false;
}

std::string CeqlSim::Answer::DisplayText() const {
    std::string out;
    for (const auto& d : displays) out += "[" + d.first + "|" + d.second + "]";
    return out;
}

CeqlSim::~CeqlSim() {
    // The flag goes first, or join would not return. The ticker must be gone before the members it
    // uses, and a std::thread destroyed while joinable ends the program.
    m_stop = true;
    m_ticker.join();
}

// ---- sending ------------------------------------------------------------------------------------

std::string CeqlSim::Escaped(const std::string& data) {
    // XON, XOFF and ESC mean something on the line itself, so inside data each becomes ESC and a
    // number: 0x11 0x05 goes as 1B 02 05. OnByte undoes the same table for the server's frames.
    std::string out;
    for (char c : data) {
        switch (uint8_t(c)) {
        case 0x11: out += "\x1B\x02"; break;
        case 0x13: out += "\x1B\x03"; break;
        case 0x1B: out += "\x1B\x01"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// Runs with m_lock held. Splitting, silence and the mark on a request are applied here, below the
// framing, so they work on statuses and raw bytes as well.
void CeqlSim::SendRaw(const std::string& bytes) {
    if (m_silent) {
        // The request was not sent, so its mark must not stick to some later message.
        m_markNext = false;
        return;
    }
    // Whatever is sent puts off the next keep-alive.
    m_lastSent = std::chrono::steady_clock::now();
    // Only the first send after Ask is marked. OnIdle later asks the loop when the marked bytes
    // went, which can be later than this call.
    if (std::exchange(m_markNext, false)) {
        m_requestGoing = true;
        if (m_split) m_loop.SendMarked(bytes, 0ms, m_split, 3ms);
        else m_loop.SendMarked(bytes);
        // The pause is used up by one request; the exchange sets it back to zero.
        if (m_readLate.count() > 0) m_loop.PauseAfterNextSend(std::exchange(m_readLate, 0ms));
    } else if (m_split) {
        m_loop.Send(bytes, 0ms, m_split, 3ms);
    } else {
        m_loop.Send(bytes);
    }
}

void CeqlSim::SendFrame(const std::string& data) {
    uint16_t crc = Crc(data);
    // The fault changes the CRC after it was computed. XOR with a non-zero value cannot leave it
    // the same, so the frame is certain to be wrong.
    if (m_faults.TakeCorrupt()) crc ^= 0x5A5A;
    std::string crcBytes;
    Le(crcBytes, crc, 2);
    // The CRC covers the data before escaping and is escaped itself, as its bytes can also be
    // 0x11, 0x13 or 0x1B. The one-byte message 04 has CRC 0x4624 and goes as 04 1B 51 24 46.
    SendRaw(Escaped(data) + "\x1BQ" + Escaped(crcBytes));
}

// The literal is in two parts because 'a' is a hex digit and "\x1Ba" would be read as a single
// escape.
void CeqlSim::SendStatus(uint8_t s) { SendRaw(std::string("\x1B" "a") + Escaped(std::string(1, char(s)))); }

std::string CeqlSim::Identification() const {
    std::string ident;
    // The register's number takes the first four of eight bytes, low byte first; the other four
    // are zero.
    Le(ident, m_options.registerNumber, 4);
    ident.append(4, '\0');
    return std::string("\x1B" "b") + Escaped(ident);
}

// Starts a new link. WaitLinked called after this waits for a new hello, since the old link no
// longer counts.
void CeqlSim::Connect() {
    std::lock_guard lock(m_lock);
    m_linked = false;   // until the hello of this identification
    SendRaw(Identification());
    SendStatus(0xA0);
}

// Says the number alone: no status follows and the link state stays as it was.
void CeqlSim::SayNumber() {
    std::lock_guard lock(m_lock);
    SendRaw(Identification());
}

// Returns at once when the link is already up, and false when the scaled limit passes first.
bool CeqlSim::WaitLinked(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, Scaled(limit), [&] { return m_linked; });
}

bool CeqlSim::Linked() {
    std::lock_guard lock(m_lock);
    return m_linked;
}

void CeqlSim::Tick() {
    std::lock_guard lock(m_lock);
    const auto now = std::chrono::steady_clock::now();
    // SendStatus sets m_lastSent, so the next status is due a whole keepAlive later and not at the
    // next tick.
    if (m_linked && !m_silent && now - m_lastSent > m_options.keepAlive) SendStatus(0x80);
}

// Called by the loop, not under a lock taken here; it reads and changes the state of Ask.
void CeqlSim::OnIdle() {
    // A request the server never called attention for is asked again, once. Decided on a read
    // that found the line empty, past the register's wait since its request went: whatever the
    // server wrote before has been taken by then, so an attention read late is never missed.
    if (!m_asking || m_attended || m_resent != 0 || !m_requestGoing) return;
    const auto sentAt = m_loop.MarkSentAt();
    // Without a time for the mark there is nothing to count from, so the request is left alone.
    if (!sentAt || std::chrono::steady_clock::now() - *sentAt <= Scaled(kRequestRetry)) return;
    // Ask does not set this back, so there is at most one repeat in the life of the object.
    ++m_resent;
    SendFrame(m_request);
}

// ---- receiving ----------------------------------------------------------------------------------

void CeqlSim::OnByte(uint8_t b) {
    // A server frame is data, ESC 'Q', two CRC bytes and five trailer bytes, for phases 0, 1 and
    // 2. The trailer is not escaped, so it is taken before ESC and XON are looked at.
    if (m_phase == 2) {
        m_trailer.push_back(char(b));
        if (m_trailer.size() == 5) {
            // The buffers are emptied and the phase reset before the frame is handled, so the next
            // byte starts a new one.
            std::string data, trailer;
            data.swap(m_data);
            trailer.swap(m_trailer);
            const uint16_t crc = uint16_t(ReadLe(m_crcBytes, 0, 2));
            m_crcBytes.clear();
            m_phase = 0;
            OnServerFrame(std::move(data), crc, trailer);
        }
        return;
    }
    // Stores a byte after unescaping: in phase 1 it belongs to the CRC, otherwise to the data.
    auto take = [&](uint8_t v) {
        if (m_phase == 1) {
            m_crcBytes.push_back(char(v));
            if (m_crcBytes.size() == 2) m_phase = 2;
        } else {
            m_data.push_back(char(v));
        }
    };
    // The loop gives one byte at a time, so a preceding ESC is remembered in a member between
    // calls.
    if (m_escape) {
        m_escape = false;
        if (b >= 1 && b <= 3) {
            take(b == 1 ? 0x1B : b == 2 ? 0x11 : 0x13);
        } else if (b == 'Q' && m_phase == 0) {
            // From here on decoded bytes belong to the CRC. An ESC 'Q' that comes in phase 1 is
            // reported as an unknown letter.
            m_phase = 1;
        } else if (b == 'A' || b == 'B' || b == 'C' || b == 'R') {
            // The fault is only recorded; the control letter still has its effect.
            if (!m_data.empty() || m_phase != 0)
                m_violations->Report("control sequence inside a frame: " + std::string(1, char(b)));
            m_controls.push_back(char(b));
            // Attention is answered while the link is up, and always for the hello; ESC 'C' and
            // ESC 'R' take the link down until the register identifies again.
            if (b == 'A' || (b == 'B' && m_linked)) {
                // Attention starts the CRC chain anew, so the next server frame is checked from 0.
                m_crc = 0;
                // The server has noticed the request, which stops OnIdle from sending it again.
                if (b == 'B' && m_asking) m_attended = true;
                SendStatus(0x80);
            }
            if (b == 'C' || b == 'R') m_linked = false;
        } else {
            m_violations->Report("unknown control letter " + Hex(std::string(1, char(b))));
        }
        return;
    }
    if (b == kEsc) {
        m_escape = true;
        return;
    }
    // A bare 0x11 between or inside data is XON and is counted, not stored. In the CRC phase it is
    // taken as a byte of the CRC.
    if (b == 0x11 && m_phase == 0) {
        ++m_xons;
        return;
    }
    if (b == 0x13) {
        m_violations->Report("unescaped 0x13");
        return;
    }
    take(b);
}

void CeqlSim::OnServerFrame(std::string data, uint16_t crc, const std::string& trailer) {
    const uint8_t tag = uint8_t(trailer[2]);
    // The check goes on from the previous frame's trailer: the first frame after attention is
    // computed from 0, the next from the CRC of the first one's trailer. The new value is stored
    // even if this frame turns out bad.
    const uint16_t expected = Crc(data, m_crc);
    m_crc = Crc(trailer);
    if (!(trailer[0] == 9 && trailer[1] == 7 && trailer[2] == trailer[3] && trailer[4] == 9))
        m_violations->Report("bad trailer " + Hex(trailer));
    // A frame the test wants damaged is treated as if its CRC were wrong. It counts in m_badCrcs
    // but is no violation, and -1 makes sure it happens once.
    const bool damaged = m_damageTag == tag;
    if (damaged) m_damageTag = -1;
    if (crc != expected || damaged) {
        ++m_badCrcs;
        if (!damaged) m_violations->Report("bad CRC on " + Hex(data));
        // The register reports the broken frame; the server repeats what it was sending.
        SendStatus(0x81);
        return;
    }
    // Only frames with a good CRC are kept, so one that was rejected and then repeated appears
    // once.
    m_frames.push_back({tag, data});
    switch (tag) {
    case 0x88: {
        std::string hello(1, '\x01');
        Le(hello, m_options.netNumber, 2);
        Le(hello, m_options.password, 4);
        // A wrong hello is recorded, but the register still identifies itself and the link comes
        // up, so the test can go on and show the violation.
        if (data != hello) m_violations->Report("hello " + Hex(data));
        std::string ident = std::string(1, '\x10') + char(m_options.longRecords ? 0x02 : 0x01);
        ident.append(4, '\0');
        SendFrame(ident);
        m_linked = true;
        m_changed.notify_all();
        break;
    }
    case 0x77:
        if (!m_linked) m_violations->Report("confirmed frame while the link is down");
        OnConfirmed(data);
        break;
    case 0x99:
        // The nine bytes are a fixed five, the start number in bytes 5 and 6, low byte first, and
        // two 0xFF.
        if (data.size() != 9 || data.compare(0, 5, "\x02\x19\x0E\x0F\x02") != 0 || data.compare(7, 2, "\xFF\xFF") != 0) {
            m_violations->Report("tape request " + Hex(data));
            break;
        }
        // The explicit length keeps the zero byte, which would otherwise end the literal.
        SendFrame(std::string("\x01\x99\x00", 3));
        if (m_holdTape) {
            // The request is already acknowledged; only the tape is kept back. The notify at the
            // end of this method wakes WaitTapeHeld.
            m_holdTape = false;
            m_heldTape = int(ReadLe(data, 5, 2));
            break;
        }
        SendTape(int(ReadLe(data, 5, 2)));
        break;
    case 0x66:
    case 0x33: OnAnswer(data, tag); break;
    default: m_violations->Report("unknown tag " + Hex(trailer));
    }
    // Wakes Ask when OnAnswer has cleared m_asking; frames dropped for their CRC return earlier
    // and wake nobody.
    m_changed.notify_all();
}

// The test's faults are tried before the message is looked at: first a delayed acknowledgement,
// then a refusal. Each is used up by one message.
void CeqlSim::OnConfirmed(const std::string& data) {
    const std::string ack("\x01\x77\x00", 3);
    if (m_ackDelay.count() > 0) {
        // Taken, but acknowledged only after the delay: the line stays quiet meanwhile.
        const auto delay = m_ackDelay;
        m_ackDelay = std::chrono::milliseconds(0);
        // The frame is put together by hand because SendFrame has no delay. The message itself is
        // not examined here, so goods in it do not reach m_goods.
        std::string crcBytes;
        Le(crcBytes, Crc(ack), 2);
        m_loop.Send(Escaped(ack) + "\x1BQ" + Escaped(crcBytes), delay);
        return;
    }
    if (m_failCode) {
        // A refusal is E0 and the code in front of the usual acknowledgement: code 60 gives E0 3C
        // 01 77 00.
        std::string refused = std::string(1, '\xE0') + char(m_failCode) + ack;
        m_failCode = 0;
        SendFrame(refused);
        return;
    }
    if (data == std::string("\x00\x1E\x0E\x11\x00", 5)) {
        m_goods.clear();
        SendFrame(ack);
    } else if (data.size() > 7 && (data[0] == '\x03' || data[0] == '\x05') && data.compare(1, 3, "\x17\x0D\xFE") == 0) {
        // TakeGoods sends the acknowledgement or the refusal itself.
        TakeGoods(data);
    } else if (data.size() == 9 && data.compare(0, 5, "\x02\x19\x0E\x0F\x02") == 0) {
        // The same tape request can also come as a confirmed message; then the acknowledgement
        // carries 0x77 instead of 0x99.
        SendFrame(ack);
        SendTape(int(ReadLe(data, 5, 2)));
    } else {
        m_violations->Report("unknown confirmed message " + Hex(data));
    }
}

// A first byte of 5 changes goods that must exist, 3 adds goods that must not. A record of the
// wrong shape is recorded and gets no reply.
void CeqlSim::TakeGoods(const std::string& m) {
    const bool change = m[0] == '\x05';
    const size_t w = m_options.goods == GoodsForm::Bst ? 14 : m_options.nameWidth;
    size_t size = 0, name = 0;
    uint8_t kind = 0x01, length = 0;
    // Seven bytes of head come before the record, and `length` is what follows them. With a name
    // of 24, the standard form is 7 + 19 + 24 = 50 bytes and its length byte is 0x13 + 24 = 0x2B.
    switch (m_options.goods) {
    case GoodsForm::Standard: size = 7 + 19 + w; name = 13; length = uint8_t(0x13 + w); break;
    case GoodsForm::Long: size = 7 + 23 + w; name = 13; kind = 0x03; length = uint8_t(0x17 + w); break;
    case GoodsForm::Bst: size = 48; name = 21; length = 0x29; break;
    }
    // A change ends with eight more bytes: 13 06 and the code once again. They are not part of the
    // length byte.
    const size_t whole = size + (change ? 8 : 0);
    if (m.size() != whole || uint8_t(m[4]) != kind || m[5] != '\x11' || uint8_t(m[6]) != length) {
        m_violations->Report("goods record " + Hex(m));
        return;
    }
    Goods g;
    g.code = ReadLe(m, 7, 6);
    if (m_options.goods == GoodsForm::Bst && m.compare(13, 8, std::string(8, '\0')) != 0)
        m_violations->Report("goods record filler " + Hex(m));
    g.name = m.substr(name, w);
    // From here the fields follow the name, so their offsets shift with its width: at width 24 the
    // standard form has its price at 13 + 24 = 37.
    size_t at = name + w;
    g.price = int32_t(ReadLe(m, at, 4));
    at += 4;
    g.department = uint8_t(m[at++]);
    g.flag = uint8_t(m[at++]);
    g.taxGroup = uint8_t(m[at++]);
    g.quantity = int32_t(ReadLe(m, at, 4));
    at += 4;
    // Two bytes lie between the quantity and this field.
    if (m_options.goods == GoodsForm::Long) g.npp = int32_t(ReadLe(m, at + 2, 4));
    if (change) {
        // The tail is compared with the code in the record; a difference is recorded and the
        // change still goes on.
        if (m.compare(size, 2, "\x13\x06") != 0 || ReadLe(m, size + 2, 6) != g.code)
            m_violations->Report("goods change " + Hex(m));
        auto it = m_goods.find(g.code);
        if (it == m_goods.end()) {
            SendFrame(std::string("\xE0\xEE\x01\x77\x00", 5));   // 238: no such code
            return;
        }
        // The whole entry is replaced, so the count of changes has to be carried over from the old
        // one.
        g.changes = it->second.changes + 1;
        it->second = g;
    } else {
        if (m_goods.count(g.code)) {
            SendFrame(std::string("\xE0\x3C\x01\x77\x00", 5));   // 60: code exists
            return;
        }
        m_goods[g.code] = g;
    }
    SendFrame(std::string("\x01\x77\x00", 3));
}

// Sends the records after number `start`, all in one frame. 0xFFFF means from the beginning and is
// kept in m_tapeStarts as 0.
void CeqlSim::SendTape(int start) {
    m_tapeStarts.push_back(start == 0xFFFF ? 0 : start);
    const int from = start == 0xFFFF ? 0 : start;
    const size_t size = m_options.longRecords ? 16 : 14;
    std::vector<std::string> records;
    // Record n stands at index n - 1: with five on the tape and start 2, records 3, 4 and 5 go. A
    // start past the end leaves the list empty.
    for (int n = from + 1; n <= int(m_tape.size()); ++n) records.push_back(m_tape[size_t(n - 1)]);
    std::string data("\x09", 1);
    data.push_back(char(size));
    data.push_back(char(kExtra));
    data.push_back(char(kPerBlock));
    data.push_back(char(kPairs));
    size_t at = 0;
    // The body runs at least once, so an empty tape still sends a block: no valid records and the
    // end byte 0x80.
    do {
        const size_t valid = std::min(kPerBlock, records.size() - at);
        const bool last = at + valid >= records.size();
        data.push_back('\x02');
        for (size_t i = 0; i < kPerBlock; ++i) {
            // Blocks have a fixed size, so missing records are filled with zeros and the count at
            // the end tells how many are real.
            data += i < valid ? records[at + i] : std::string(size, '\0');
            data.append(kExtra, '\xAA');
        }
        data.append(2 * kPairs, '\0');
        // The low bits give the number of valid records and 0x80 marks the last block. Four
        // records end their two blocks with 0x03 and 0x81.
        data.push_back(char(valid | (last ? 0x80 : 0)));
        at += valid;
    } while (at < records.size());
    SendFrame(data);
}

void CeqlSim::OnAnswer(const std::string& data, uint8_t tag) {
    // Texts are stored in one code page whichever one the server uses, so tests can compare them
    // with the same literals.
    auto text = [&](const std::string& raw) { return Trim(m_options.ansi ? raw : Cp866ToCp1251(raw)); };
    size_t p = 0;
    std::string line1;
    // One frame can hold several messages in a row. Each branch moves p past its own; a message
    // whose length cannot be relied on ends the parsing.
    while (p < data.size()) {
        const uint8_t b = uint8_t(data[p]);
        if (b == 0x09) {
            ++p;
            continue;
        }
        if (b == 0x06 && p + 3 <= data.size()) {
            if (!m_asking) {
                m_violations->Report("answer end without a request " + Hex(data));
            } else if (data[p + 1] != m_request[1]) {
                m_violations->Report("answer end for another request " + Hex(data));
            } else {
                // The second byte must repeat the request's own letter. A result of 1 means
                // accepted; any other value leaves `ok` false but still ends the wait.
                m_answer.ended = true;
                m_answer.ok = data[p + 2] == 1;
                m_asking = false;
                // The register confirms the end of the answer with a message of its own.
                SendFrame(std::string(1, '\x04'));
            }
            p += 3;
            continue;
        }
        if (b == 0x00 && p + 6 <= data.size() && data[p + 2] == '\x0C' && data[p + 3] == '\x01' && data[p + 4] == '\x11') {
            const size_t n = uint8_t(data[p + 5]);
            const uint8_t cmd = uint8_t(data[p + 1]);
            // The length is checked before the text is cut out, and print lines are accepted only
            // in frames with tag 0x33.
            if ((cmd != 0x53 && cmd != 0x26) || p + 6 + n > data.size() || tag != 0x33) {
                m_violations->Report("print line " + Hex(data));
                return;
            }
            // Printed lines are kept at all times, but join an answer only while a request is
            // open.
            m_printed.push_back(text(data.substr(p + 6, n)));
            if (m_asking) m_answer.messages.push_back(data.substr(p, 6 + n));
            p += 6 + n;
            continue;
        }
        if (b == 0x00 && p + 5 <= data.size() && data[p + 2] == '\x0E' && data[p + 3] == '\x11') {
            const size_t n = uint8_t(data[p + 4]);
            if (p + 5 + n > data.size()) {
                m_violations->Report("short message " + Hex(data));
                return;
            }
            const std::string body = data.substr(p + 5, n);
            const uint8_t cmd = uint8_t(data[p + 1]);
            switch (cmd) {
            case 0x2E:
                if (body.empty() || uint8_t(body[0]) > 1) {
                    m_violations->Report("display " + Hex(data));
                } else if (body[0] == 0) {
                    // The first line only waits here; a display is recorded when the second comes.
                    // It is a local, so it does not last into the next frame.
                    line1 = text(body.substr(1));
                } else {
                    m_displays.emplace_back(line1, text(body.substr(1)));
                    if (m_asking) m_answer.displays.emplace_back(line1, text(body.substr(1)));
                }
                break;
            // This and the fields below are set even with no request open; Ask starts from a new
            // Answer, so they do not leak into the next one.
            case 0x4F: m_answer.goods = body; break;
            case 0x2C: m_answer.discount = body; break;
            case 0x1F:
                if (body != std::string("\xFF\x00\xF4\x01", 4)) m_violations->Report("signal " + Hex(data));
                m_answer.signal = true;
                break;
            case 0x27: m_answer.client = body; break;
            case 0x2A: m_answer.payment = body; break;
            case 0x21:
            case 0x51:
            case 0x52:
                if (!body.empty()) m_violations->Report("print frame " + Hex(data));
                break;
            default: m_violations->Report("unknown message " + Hex(data)); return;
            }
            // Kept raw with its five-byte head, for tests that compare the exact bytes.
            if (m_asking) m_answer.messages.push_back(data.substr(p, 5 + n));
            p += 5 + n;
            continue;
        }
        m_violations->Report("unknown message " + Hex(data));
        return;
    }
}

// ---- requests -----------------------------------------------------------------------------------

CeqlSim::Answer CeqlSim::Ask(const std::string& request, std::chrono::milliseconds limit) {
    // The lock is held from the reset to the wait, which releases it, so a quick answer cannot
    // come before m_asking is set or be missed by the wait.
    std::unique_lock lock(m_lock);
    m_asking = true;
    m_attended = false;
    m_answer = Answer{};
    // Kept for the repeat in OnIdle and for its second byte, which the end of the answer must
    // match.
    m_request = request;
    m_requestGoing = false;
    m_markNext = true;
    SendFrame(request);
    if (m_silentAfterRequest) {
        // It still hears the server (the controls are recorded), but says nothing more.
        m_silentAfterRequest = false;
        // Only sending stops: the loop's own silence, which SetSilent also switches, is left off
        // here.
        m_silent = true;
        m_linked = false;
    }
    m_changed.wait_for(lock, Scaled(limit), [&] { return !m_asking; });
    // After the limit the answer is returned as far as it came, with `ended` false. An answer end
    // that comes later is then a violation.
    m_asking = false;
    return m_answer;
}

CeqlSim::Answer CeqlSim::Lookup(uint64_t code, int32_t price, int32_t quantity, std::chrono::milliseconds limit) {
    // The third byte is the length of what follows: 6 + 4 + 4 = 14, or 0x0E.
    std::string r("\x03/\x0E", 3);
    Le(r, code, 6);
    Le(r, uint32_t(price), 4);
    Le(r, uint32_t(quantity), 4);
    return Ask(r, limit);
}

CeqlSim::Answer CeqlSim::Pay(uint8_t type, uint64_t amount, const std::string& echo, std::chrono::milliseconds limit) {
    // The length 0x0B is 1 + 6 + 4, so `echo` must have at least four bytes for it to hold. The
    // '0' stands in its own literal or it would join the hex escape before it.
    std::string r("\x03" "0" "\x0B", 3);
    r.push_back(char(type));
    Le(r, amount, 6);
    r += echo.substr(0, 4);
    return Ask(r, limit);
}

CeqlSim::Answer CeqlSim::ReadTape(char letter, std::chrono::milliseconds limit) {
    // The last byte is a length of zero: this request has no data.
    return Ask(std::string("\x03") + letter + '\0', limit);
}

// Lets a test on another thread end a waiting Ask early; it returns with `ended` false.
void CeqlSim::Abandon() {
    std::lock_guard lock(m_lock);
    m_asking = false;
    m_changed.notify_all();
}

void CeqlSim::TapeCommand(char letter) {
    std::lock_guard lock(m_lock);
    // Sent without opening a request, so nothing here waits for a reply.
    SendFrame(std::string("\x15") + letter + '\0');
}

// ---- the tape -----------------------------------------------------------------------------------

std::string CeqlSim::Record(int number, uint8_t type, const std::string& payload) const {
    // Four bytes of head leave 10 for the payload, or 12 in long records. The resize fills a short
    // payload with zeros and cuts a longer one.
    std::string r;
    Le(r, uint64_t(number), 2);
    r.push_back('\0');
    r.push_back(char(type));
    r += payload;
    r.resize(m_options.longRecords ? 16 : 14, '\0');
    return r;
}

int CeqlSim::AddRecord(uint8_t type, const std::string& payload) {
    std::lock_guard lock(m_lock);
    // Numbers start at 1 and equal the place on the tape, which SendTape relies on; records must
    // only be added at the end.
    const int number = int(m_tape.size()) + 1;
    m_tape.push_back(Record(number, type, payload));
    return number;
}

int CeqlSim::AddCode(uint64_t code) {
    std::string p;
    // The two parts together are the code's six low bytes in order, the same as one write of width
    // six.
    Le(p, code & 0xFFFFFFFF, 4);
    Le(p, code >> 32, 2);
    return AddRecord(0x60, p);
}

int CeqlSim::AddQuantity(int32_t thousandths, int32_t price) {
    std::string p(1, '\0');
    Le(p, uint32_t(thousandths), 4);
    Le(p, uint32_t(price), 4);
    return AddRecord(0x11, p);
}

int CeqlSim::AddSale(uint64_t code, int32_t quantity, int32_t price, int32_t amount, uint8_t department,
                     bool negative) {
    // The sale refers back to its code and quantity by number, so those records must be on the
    // tape first.
    const int codeRecord = AddCode(code);
    // One whole piece at its own price needs no quantity record, and 0 says so. Two pieces at 150
    // (2000, 150, amount 300) on an empty tape make records 1, 2 and 3, the sale pointing to 1 and
    // 2.
    const int quantityRecord = quantity == 1000 && price == amount ? 0 : AddQuantity(quantity, price);
    std::string p;
    Le(p, uint64_t(codeRecord), 2);
    Le(p, uint64_t(quantityRecord), 2);
    Le(p, uint32_t(amount), 4);
    p.push_back(char(department));
    p.push_back(negative ? '\x08' : '\0');
    return AddRecord(0x2C, p);
}

int CeqlSim::AddDiscount(int target, int64_t amount, bool negative) {
    std::string p;
    // The discount names the record it belongs to by the number that record's Add method returned.
    Le(p, uint64_t(target), 2);
    Le(p, uint64_t(amount), 5);
    p.push_back(negative ? '\x08' : '\0');
    return AddRecord(0x2D, p);
}

int CeqlSim::AddSubtotal(uint64_t amount) {
    std::string p(5, '\0');
    Le(p, amount, 5);
    return AddRecord(0x15, p);
}

int CeqlSim::AddPayment(uint8_t type, int64_t amount, bool negative) {
    // The minus is a bit in the type byte, not in the amount: type 1 becomes 0x21.
    std::string p(1, char(type | (negative ? 0x20 : 0)));
    Le(p, uint64_t(amount), 5);
    return AddRecord(0x13, p);
}

int CeqlSim::AddCashInOut(int32_t amount) {
    std::string p(1, '\0');
    Le(p, uint32_t(amount), 4);
    return AddRecord(0x14, p);
}

int CeqlSim::AddCancel(uint8_t kind, int first, int last) {
    // The range is given by record numbers, first and last, as the other Add methods return them.
    std::string p(1, char(kind));
    Le(p, uint64_t(first), 2);
    Le(p, uint64_t(last), 2);
    return AddRecord(0x10, p);
}

int CeqlSim::AddReturn() { return AddRecord(0x0F, ""); }

int CeqlSim::AddClientCard(uint64_t card) {
    std::string p(1, '\0');
    Le(p, card, 8);
    p.push_back('\0');
    return AddRecord(0xBC, p);
}

int CeqlSim::AddReceiptClose(uint8_t op, uint32_t number, int year, int month, int day, int hour, int minute,
                             int second) {
    std::string p(1, char(op));
    Le(p, number, m_options.longRecords ? 4 : 2);
    // Time is in steps of two seconds so that a day fits into 16 bits: 12:30:45 is 45045 seconds
    // and is stored as 22522, losing the odd second.
    Le(p, uint64_t((hour * 3600 + minute * 60 + second) / 2), 2);
    // Each month counts as 31 days and each year as 372, so no calendar is needed: year 2024,
    // month 3, day 15 gives 8928 + 62 + 14 = 9004.
    Le(p, uint64_t((year - 2000) * 372 + (month - 1) * 31 + day - 1), 2);
    return AddRecord(0x1D, p);
}

int CeqlSim::AddZReport() { return AddRecord(0x1F, ""); }

int CeqlSim::TapeSize() {
    std::lock_guard lock(m_lock);
    return int(m_tape.size());
}

// ---- what it saw --------------------------------------------------------------------------------

std::map<uint64_t, CeqlSim::Goods> CeqlSim::GoodsTable() {
    // The getters here return copies made under the lock, so a test can look through them while
    // the line goes on.
    std::lock_guard lock(m_lock);
    return m_goods;
}

std::vector<CeqlSim::Frame> CeqlSim::Frames() {
    std::lock_guard lock(m_lock);
    return m_frames;
}

std::vector<std::string> CeqlSim::Printed() {
    std::lock_guard lock(m_lock);
    return m_printed;
}

std::vector<std::pair<std::string, std::string>> CeqlSim::Displays() {
    std::lock_guard lock(m_lock);
    return m_displays;
}

std::string CeqlSim::Controls() {
    std::lock_guard lock(m_lock);
    return m_controls;
}

int CeqlSim::TapeRequests() {
    std::lock_guard lock(m_lock);
    // A held tape is not counted until ReleaseTape sends it.
    return int(m_tapeStarts.size());
}

std::vector<int> CeqlSim::TapeStarts() {
    std::lock_guard lock(m_lock);
    return m_tapeStarts;
}

int CeqlSim::BadCrcs() {
    std::lock_guard lock(m_lock);
    return m_badCrcs;
}

int CeqlSim::Resent() {
    std::lock_guard lock(m_lock);
    return m_resent;
}

int CeqlSim::Xons() {
    std::lock_guard lock(m_lock);
    return m_xons;
}

// ---- faults -------------------------------------------------------------------------------------

void CeqlSim::SetSilent(bool silent) {
    std::lock_guard lock(m_lock);
    m_silent = silent;
    m_loop.SetSilent(silent);
    // Switching silence off does not bring the link back; the register has to identify again with
    // Connect.
    if (silent) m_linked = false;
}

void CeqlSim::ReadLateAfterNextRequest(std::chrono::milliseconds pause) {
    std::lock_guard lock(m_lock);
    // Only the next marked send, a request from Ask, uses this; statuses and other frames leave it
    // waiting.
    m_readLate = pause;
}

void CeqlSim::FallSilentAfterNextRequest() {
    std::lock_guard lock(m_lock);
    m_silentAfterRequest = true;
}

void CeqlSim::HoldNextTape() {
    std::lock_guard lock(m_lock);
    m_holdTape = true;
}

bool CeqlSim::WaitTapeHeld(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    // A held start can be 0, so -1 is the value for "none".
    return m_changed.wait_for(lock, Scaled(limit), [&] { return m_heldTape >= 0; });
}

void CeqlSim::ReleaseTape() {
    std::lock_guard lock(m_lock);
    if (m_heldTape < 0) return;
    const int start = m_heldTape;
    // Cleared before sending, so a second call finds nothing to send.
    m_heldTape = -1;
    SendTape(start);
}

void CeqlSim::DamageNextServerFrame(uint8_t tag) {
    std::lock_guard lock(m_lock);
    // Stays set until a frame with this tag comes; frames with other tags pass untouched.
    m_damageTag = tag;
}

void CeqlSim::SplitFrames(size_t chunk) {
    std::lock_guard lock(m_lock);
    // 0 sends frames whole again.
    m_split = chunk;
}

void CeqlSim::DelayNextAck(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_lock);
    m_ackDelay = delay;
}

void CeqlSim::SendMessage(const std::string& data) {
    std::lock_guard lock(m_lock);
    // SendFrame adds the escaping and the CRC, so `data` is the plain message; SendBytes below
    // puts its bytes on the line as they are.
    SendFrame(data);
}

void CeqlSim::SendBytes(const std::string& bytes) {
    std::lock_guard lock(m_lock);
    SendRaw(bytes);
}

void CeqlSim::FailNextConfirmed(uint8_t code) {
    std::lock_guard lock(m_lock);
    // 0 means no refusal, so it cannot be used as a code and instead takes back one that is still
    // waiting.
    m_failCode = code;
}

}  // namespace sim
