/*
 * Plays a cash register towards the server, as a message link (framed bytes on a pty, bare
 * datagrams over UDP) and as a TCP link that moves whole files in 512-byte blocks. On the message
 * link OnBytes cuts the input into messages, OnMessage tells the server's replies from its
 * commands, Handle works out a command's answer from the register's state, and Send frames it and
 * keeps it for a repeat. Tests script refusals, delays and hang-ups and read the records under
 * m_state, the mutex the receiving side takes too. Violation is called with that mutex held, Send
 * and Raw after it is released.
 */
#include "tests/sim/vm8117/vm8117_sim.h"

#include <thread>
#include <utility>

#include "tests/sim/harness/test_scale.h"
#include "tests/sim/harness/wire_fields.h"

namespace sim {

namespace {

constexpr uint8_t kStx = 0x02, kEtx = 0x03, kAck = 0x06, kNak = 0x15, kSyn = 0x16;

// Shows at most the first four bytes, enough to name a command in a violation text: 03 01 41
// becomes "03 01 41 " with its closing blank.
std::string Hex(const std::string& m) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (char c : m.substr(0, 4)) {
        out.push_back(digits[uint8_t(c) >> 4]);
        out.push_back(digits[uint8_t(c) & 15]);
        out.push_back(' ');
    }
    return out;
}

}  // namespace

// The 13-byte code field at `at`, read from its last byte, zero bytes skipped.
std::string ReversedCode(const std::string& bytes, size_t at) {
    std::string code;
    // The decrement sits in the condition, so the body sees at + 12 down to at, and an unsigned
    // index never has to pass below zero. A field of "321" and ten zero bytes gives "123".
    for (size_t i = at + 13; i-- > at;)
        if (i < bytes.size() && bytes[i]) code.push_back(bytes[i]);
    return code;
}

namespace {

// Packs two decimal digits into one byte, so 24 becomes 0x24; it holds for 0 to 99.
uint8_t ToBcd(int v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

// Lengths of the server's commands: (class, type) -> allowed message lengths.
bool LengthFits(const std::string& m, size_t line, size_t column, uint8_t firmware) {
    // Both bytes are read unchecked: OnMessage has already turned away messages shorter than two.
    // The lengths below count these two bytes as well.
    const uint8_t c = uint8_t(m[0]), t = uint8_t(m[1]);
    const size_t n = m.size();
    if (c == 3) {
        switch (t) {
        case 0x00: case 0x06: case 0x08: case 0x10: case 0x11: case 0x14: return n == 2;
        case 0x01: case 0x02: return n == 2 + line;
        // Both columns come in one message, each padded to its full width: 42 bytes for a width of
        // 20. Handle relies on this when it splits them.
        case 0x03: return n == 2 + 2 * column;
        case 0x0C: return n == 130;
        case 0x0D: return n == 66;
        default: return false;
        }
    }
    if (c == 4) {
        switch (t) {
        case 0x00: return n == 2 || n == 9;
        case 0x01: case 0x02: return n == 6;
        case 0x03: return n == 3;
        // From firmware 0x30 on the payment command is one byte longer. Handle reads only bytes 2
        // to 6, which both forms have.
        case 0x04: return n == (firmware >= 0x30 ? 8u : 7u);
        case 0x05: return n == 70;
        case 0x06: case 0x09: case 0x0C: case 0x0D: case 0x0F: case 0x10: return n == 2;
        case 0x07: case 0x08: return n == 21;
        case 0x0A: return n == 8;
        case 0x11: return n == 3;
        case 0x12: return n == 19;
        default: return false;
        }
    }
    if (c == 10) {
        switch (t) {
        case 0x01: case 0x02: return n == 6;
        case 0x04: return n == 4;
        default: return false;
        }
    }
    return false;
}

}  // namespace

// Builds STX, length, payload, one byte of high bits per seven payload bytes, two check characters
// and ETX. The message 04 0F gives 02 22 84 8F 80 28 2B 03: the XOR of 84, 8F and 80 is 8B, sent
// as 0x28 and 0x2B.
std::string Vm8117Frame(const std::string& message) {
    std::string f;
    f.push_back(char(kStx));
    // The length has to fit one byte after 0x20 is added, so a message may have at most 223 bytes.
    f.push_back(char(message.size() + 0x20));
    uint8_t x = 0;
    for (char c : message) {
        // With the top bit set, a payload byte of 0x03 travels as 0x83 and cannot be taken for
        // ETX, on which OnBytes ends a frame.
        const auto b = uint8_t(uint8_t(c) | 0x80);
        f.push_back(char(b));
        x ^= b;
    }
    for (size_t g = 0; g < (message.size() + 6) / 7; ++g) {
        // The first byte of a group owns bit 6, the seventh bit 0. For 41 C1 only the second has
        // its high bit set, so the byte is 0x80 | 0x20 = 0xA0.
        uint8_t h = 0x80;
        for (size_t k = 0; k < 7 && g * 7 + k < message.size(); ++k)
            if (uint8_t(message[g * 7 + k]) & 0x80) h |= uint8_t(1 << (6 - k));
        f.push_back(char(h));
        x ^= h;
    }
    f.push_back(char(0x20 + (x >> 4)));
    f.push_back(char(0x20 + (x & 15)));
    f.push_back(char(kEtx));
    return f;
}

Vm8117Sim::Vm8117Sim(PtyPair& pty) : Vm8117Sim(pty, Vm8117State{}, kLineWidth, kColumnWidth) {}

Vm8117Sim::Vm8117Sim(PtyPair& pty, Vm8117State state, size_t lineWidth, size_t columnWidth)
    : DeviceEndpoint(pty), m_serial(true), m_st(std::move(state)), m_lineWidth(lineWidth), m_columnWidth(columnWidth) {
    Start();
}

Vm8117Sim::Vm8117Sim(const char* address, int port)
    : DeviceEndpoint(Kind::Udp, address, port, true), m_serial(false), m_address(address) {
    Start();
}

// Stopped here and not left to the base destructor: by then this class's members are gone and its
// OnBytes override is no longer reached.
Vm8117Sim::~Vm8117Sim() { Stop(); }

std::vector<std::string> Vm8117Sim::Commands() const {
    std::lock_guard lock(m_state);
    return m_commands;
}

size_t Vm8117Sim::CommandCount() const {
    std::lock_guard lock(m_state);
    return m_commands.size();
}

bool Vm8117Sim::WaitCommands(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_state);
    // The list only grows, so n counts from the simulator's start; to wait for one more command,
    // pass CommandCount() + 1. Returns false if the limit passes first.
    return m_changed.wait_for(lock, limit, [&] { return m_commands.size() >= n; });
}

Vm8117State Vm8117Sim::State() const {
    std::lock_guard lock(m_state);
    return m_st;
}

void Vm8117Sim::Edit(const std::function<void(Vm8117State&)>& change) {
    std::lock_guard lock(m_state);
    // Runs with m_state held, and that is a plain std::mutex: a callback that calls State() or
    // another locking method would deadlock.
    change(m_st);
}

void Vm8117Sim::Refuse(uint8_t cls, uint8_t type, uint8_t status, int count) {
    std::lock_guard lock(m_state);
    // Statuses queue up behind those already waiting, so several calls with different statuses are
    // given out in the order of the calls.
    for (int i = 0; i < count; ++i) m_refusals[{cls, type}].push_back(status);
}

void Vm8117Sim::StopRefusing(uint8_t cls, uint8_t type) {
    std::lock_guard lock(m_state);
    m_refusals.erase({cls, type});
}

void Vm8117Sim::SetUnitBusy(bool busy) {
    std::lock_guard lock(m_state);
    m_unitBusy = busy;
}

void Vm8117Sim::AnswerAs(uint8_t cls, uint8_t type, uint8_t answerType) {
    std::lock_guard lock(m_state);
    m_answerTypes[{cls, type}] = answerType;
}

void Vm8117Sim::BusyOnNext(int count, std::chrono::milliseconds gap) {
    std::lock_guard lock(m_state);
    m_busyCount = count;
    m_busyGap = gap;
}

void Vm8117Sim::SetAckReplies(bool on) {
    std::lock_guard lock(m_state);
    m_ackReplies = on;
}

void Vm8117Sim::InterruptNext() {
    std::lock_guard lock(m_state);
    m_interrupt = true;
}

void Vm8117Sim::SetWidths(size_t line, size_t column) {
    std::lock_guard lock(m_state);
    m_lineWidth = line;
    m_columnWidth = column;
}

std::vector<std::string> Vm8117Sim::Replies() const {
    std::lock_guard lock(m_state);
    return m_replies;
}

bool Vm8117Sim::WaitReplies(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_state);
    return m_changed.wait_for(lock, Scaled(limit), [&] { return m_replies.size() >= n; });
}

std::string Vm8117Sim::ControlBytes() const {
    std::lock_guard lock(m_state);
    return m_control;
}

void Vm8117Sim::Send(const std::string& message, bool answer) {
    std::string bytes = m_serial ? Vm8117Frame(message) : message;
    {
        std::lock_guard lock(m_state);
        // Stored before the bytes leave, so that a NAK arriving at once finds the right frame. The
        // zeroed counter gives the new message its own three repeats.
        m_lastSent = bytes;
        m_resends = 0;
    }
    if (!answer) {
        Raw(bytes);
        return;
    }
    Answer(bytes, [this](std::string& b) {
        // Damages a frame by exchanging its two check characters; length, payload and ETX stay as
        // they were. Datagrams carry no check and are left alone.
        if (m_serial) std::swap(b[b.size() - 3], b[b.size() - 2]);
    });
}

void Vm8117Sim::Report(uint16_t sequence, const std::string& record) {
    std::string m("\x01\x01", 2);
    AppendLe(m, sequence, 2);
    Send(m + record, false);
}

void Vm8117Sim::ClockReport() {
    // The explicit length keeps the zero byte, at which a plain literal would end. The fields that
    // follow are the same, in the same order, as in Handle's answer to 03 00.
    std::string m("\x01\x02\x00", 3);
    {
        // Send takes the state's lock itself.
        std::lock_guard lock(m_state);
        for (int v : {1, 3, 24, 8, 0, 0}) m.push_back(char(ToBcd(v)));
        AppendLe(m, m_st.factory, 4);
        m.push_back(char(m_st.deviceKind));
        m.push_back(char(m_st.firmware));
    }
    Send(m, false);
}

void Vm8117Sim::Ask(uint8_t type, const std::string& data) {
    {
        std::lock_guard lock(m_state);
        // Counted before the request goes out, otherwise a quick answer could reach OnMessage
        // first and be reported as unasked.
        ++m_asked[type];
    }
    // The braces make a list of two characters, 02 and the type; with parentheses this would be
    // the type repeated twice.
    Send(std::string{2, char(type)} + data, false);
}

void Vm8117Sim::SendRaw(const std::string& bytes) {
    {
        std::lock_guard lock(m_state);
        m_lastSent.clear();  // broken on purpose: not sent again
    }
    Raw(bytes);
}

void Vm8117Sim::OnBytes(const std::string& bytes) {
    if (!m_serial) {
        // A datagram is a whole message without a frame, so a control byte can only be told by its
        // being alone.
        if (bytes.size() == 1 && (uint8_t(bytes[0]) == kAck || uint8_t(bytes[0]) == kNak)) return OnControl(uint8_t(bytes[0]));
        return OnMessage(bytes);
    }
    for (char c : bytes) {
        const auto b = uint8_t(c);
        // An empty m_rx means between frames. A frame cut across several reads stays in m_rx until
        // its ETX arrives.
        if (m_rx.empty()) {
            if (b == kAck || b == kNak) {
                OnControl(b);
            } else if (b == kStx) {
                m_rx.push_back(c);
            } else {
                std::lock_guard lock(m_state);
                Violation("a byte outside a frame: " + std::to_string(b));
            }
            continue;
        }
        m_rx.push_back(c);
        if (b != kEtx) continue;
        const std::string f = std::move(m_rx);
        m_rx.clear();
        // Reads back the length and works out the group bytes, which fixes the size of the whole
        // frame: n = 2 needs one group byte and makes 8 bytes in all.
        const size_t n = size_t(uint8_t(f[1]) - 0x20);
        const size_t groups = (n + 6) / 7;
        if (f.size() != 2 + n + groups + 3) {
            std::lock_guard lock(m_state);
            Violation("a frame of the wrong length");
            continue;
        }
        uint8_t x = 0;
        // The check covers the payload and the high-bit bytes, but neither STX nor the length
        // byte.
        for (size_t i = 2; i < 2 + n + groups; ++i) x ^= uint8_t(f[i]);
        if (uint8_t(f[2 + n + groups]) != 0x20 + (x >> 4) || uint8_t(f[3 + n + groups]) != 0x20 + (x & 15)) {
            std::lock_guard lock(m_state);
            Violation("a frame with a bad check");
            continue;
        }
        std::string m(n, '\0');
        for (size_t i = 0; i < n; ++i) {
            const uint8_t high = uint8_t(f[2 + n + i / 7]);
            // Undoes the packing of Vm8117Frame: byte 8 of a message, for instance, has its high
            // bit in the second group byte, at bit 5.
            m[i] = char((uint8_t(f[2 + i]) & 0x7F) | ((high >> (6 - i % 7)) & 1 ? 0x80 : 0));
        }
        OnMessage(m);
    }
}

void Vm8117Sim::OnControl(uint8_t b) {
    std::string again;
    {
        std::lock_guard lock(m_state);
        m_control.push_back(char(b));
        if (b == kAck) m_awaitingAck = false;
        // The register sends a refused frame again, a few times.
        if (b == kNak && m_resends < 3) {
            // Stays empty after SendRaw, and then nothing is repeated. The copy lets Raw run after
            // the lock is released.
            again = m_lastSent;
            ++m_resends;
        }
        m_changed.notify_all();
    }
    // The server did not take the register's last frame: it goes again.
    if (!again.empty()) Raw(again);
}

void Vm8117Sim::OnMessage(const std::string& m) {
    if (m.size() < 2) {
        std::lock_guard lock(m_state);
        Violation("a message shorter than its class and type");
        return;
    }
    if (uint8_t(m[0]) == 2) {
        // The server's answer to a request of ours; the register acknowledges it.
        {
            std::lock_guard lock(m_state);
            // Requests are counted by type, so two open ones of the same type are settled by any
            // two answers of that type. An unasked answer is still kept in m_replies.
            if (m_asked[uint8_t(m[1])] == 0) Violation("an answer to a request the register did not make");
            else --m_asked[uint8_t(m[1])];
            m_replies.push_back(m);
            m_changed.notify_all();
            if (!m_ackReplies) return;
        }
        Raw(std::string(1, char(kAck)));
        return;
    }
    std::string answer;
    bool interrupt = false;
    int busy = 0;
    std::chrono::milliseconds gap{0};
    {
        std::lock_guard lock(m_state);
        // Recorded before any check, so Commands() and WaitCommands also count interrupted
        // commands and those of a wrong length.
        m_commands.push_back(m);
        m_changed.notify_all();
        // An interrupted command skips the length check and Handle, so it changes no state and
        // takes effect only when the server sends it again.
        if (m_interrupt) {
            m_interrupt = false;
            interrupt = true;
        } else if (!LengthFits(m, m_lineWidth, m_columnWidth, m_st.firmware)) {
            Violation("an unknown command or one of the wrong length: " + Hex(m) + "(" + std::to_string(m.size()) + ")");
            return;
        }
        // The state changes here, before the busy bytes and the answer go out, so a test may see
        // the effect before the server has its answer.
        if (!interrupt) answer = Handle(m);
        busy = m_busyCount;
        gap = m_busyGap;
        m_busyCount = 0;
        m_awaitingAck = true;
    }
    if (interrupt) {
        Raw(std::string(1, '\x05'));
        return;
    }
    for (int i = 0; i < busy; ++i) {
        // Sleeps without the lock, so tests can go on reading and editing the register meanwhile.
        std::this_thread::sleep_for(gap);
        Raw(std::string(1, char(kSyn)));
    }
    Send(answer, true);
}

// Needs m_state held and a length LengthFits has passed. The answer starts as class, type and
// status 0, and data is added behind. AnswerAs comes before Refuse, and that before the busy unit;
// all three return before the state is touched, so a refused payment is not recorded.
std::string Vm8117Sim::Handle(const std::string& m) {
    const uint8_t c = uint8_t(m[0]), t = uint8_t(m[1]);
    std::string a{char(c), char(t), '\0'};
    if (auto other = m_answerTypes.find({c, t}); other != m_answerTypes.end()) {
        a[1] = char(other->second);
        m_answerTypes.erase(other);
        return a;
    }
    auto& queue = m_refusals[{c, t}];
    if (!queue.empty()) {
        a[2] = char(queue.front());
        queue.pop_front();
        return a;
    }
    if (m_unitBusy && c == 4 && (t == 0x04 || t == 0x0A)) {
        a[2] = 32;
        return a;
    }
    Vm8117State& s = m_st;
    if (c == 3) {
        switch (t) {
        case 0x00:
            for (int v : {1, 3, 24, 8, 0, 0}) a.push_back(char(ToBcd(v)));
            AppendLe(a, s.factory, 4);
            a.push_back(char(s.deviceKind));
            a.push_back(char(s.firmware));
            break;
        case 0x01: case 0x02: s.printed.push_back(m.substr(2)); break;
        // Kept as left|right, so a test can see where one column ends and the other starts.
        case 0x03: s.printed.push_back(m.substr(2, m_columnWidth) + "|" + m.substr(2 + m_columnWidth)); break;
        case 0x08: ++s.eights; break;
        // The key comes from the record's own first 13 bytes; a second record with the same code
        // replaces the first.
        case 0x0C: s.clients[ReversedCode(m, 2)] = m.substr(2); break;
        case 0x0D: s.goods[ReversedCode(m, 2)] = m.substr(2); break;
        case 0x10: s.goods.clear(); ++s.goodsCleared; break;
        case 0x11: ++s.goodsLoadsEnded; break;
        case 0x14:
            AppendLe(a, s.receiptNumber, 4);
            AppendLe(a, s.drawer, 4);
            AppendLe(a, s.receiptNumber, 4);
            a.push_back('\0');
            break;
        default: break;
        }
    } else if (c == 4) {
        switch (t) {
        // Shows up in the next answer to 03 14: a register starting at 41 then reports 42.
        case 0x03: ++s.receiptNumber; break;
        case 0x04: s.payments.emplace_back(uint8_t(m[2]), Le(m, 3, 4)); break;
        case 0x0F: ++s.zReports; break;
        case 0x10: AppendLe(a, s.status, 2); break;
        default: break;
        }
    } else if (c == 10) {
        const uint8_t kind = uint8_t(m[2]);
        switch (t) {
        case 0x01: break;
        case 0x02: {
            const size_t n = Le(m, 4, 2);
            // Block n covers records 4n to 4n + 3. With 8 records, block 2 is already past the end
            // and gets status 0x08 without data, as does block 0 of an empty journal.
            if (n * 4 >= s.journal.size()) {
                a[2] = 0x08;
                break;
            }
            // The last block is filled up with records of FF bytes: of 5 records, block 1 carries
            // record 4 and three fillers.
            for (size_t i = n * 4; i < n * 4 + 4; ++i)
                a += i < s.journal.size() ? Padded(s.journal[i], 32) : std::string(32, '\xFF');
            break;
        }
        case 0x04:
            // This kind is accepted with status 0 whatever is stored; another kind must be in
            // files, or the answer is 0x08.
            if (kind == 0xC0) break;
            if (!s.files.erase(kind)) a[2] = 0x08;
            break;
        default: break;
        }
    }
    return a;
}

// ---- the block transfer -----------------------------------------------------------------------

Vm8117BlockSim::Vm8117BlockSim(const char* address, int port) : DeviceEndpoint(Kind::Tcp, address, port) { Start(); }

Vm8117BlockSim::~Vm8117BlockSim() { Stop(); }

void Vm8117BlockSim::SetHistory(const std::vector<std::string>& records) {
    std::string file;
    for (const auto& r : records) file += Padded(r, 32);
    // Rounds up to whole blocks, since downloads announce their size in blocks: 17 records are 544
    // bytes and become 1024, the rest filled with FF.
    file.resize((file.size() + 511) / 512 * 512, '\xFF');
    std::lock_guard lock(m_state);
    m_history.push_back(file);
}

std::map<uint8_t, std::string> Vm8117BlockSim::Files() const {
    std::lock_guard lock(m_state);
    return m_files;
}

std::vector<std::string> Vm8117BlockSim::Headers() const {
    std::lock_guard lock(m_state);
    return m_headers;
}

void Vm8117BlockSim::HangUpAfterBlocks(int blocks) {
    std::lock_guard lock(m_state);
    m_hangUpAfter = blocks;
}

void Vm8117BlockSim::CutDownloads(int count) {
    std::lock_guard lock(m_state);
    m_cutDownloads = count;
}

void Vm8117BlockSim::SetDownloadStatus(uint8_t status) {
    std::lock_guard lock(m_state);
    m_downloadStatus = status;
}

void Vm8117BlockSim::OnBytes(const std::string& bytes) {
    std::unique_lock lock(m_state);
    // A new connection starts clean: a half header or unfinished upload from the former one must
    // not be joined to its bytes.
    if (Connections() != m_connection) {
        m_connection = Connections();
        m_in.clear();
        m_expect = 0;
    }
    m_in += bytes;
    // m_expect is the byte count of an upload under way; at zero the stream is read as an 8-byte
    // header.
    if (m_expect > 0) {
        if (m_hangUpAfter >= 0 && m_in.size() >= size_t(m_hangUpAfter) * 512) {
            // Disarmed before the hang-up, so it happens once and the server's next try can go
            // through. The broken upload never reaches m_files.
            m_hangUpAfter = -1;
            m_in.clear();
            m_expect = 0;
            lock.unlock();
            Inject(Fault::HangUp);
            Answer("");
            return;
        }
        if (m_in.size() > m_expect) Violation("more blocks than announced");
        if (m_in.size() >= m_expect) {
            m_files[m_kind] = m_in.substr(0, m_expect);
            m_in.clear();
            m_expect = 0;
        }
        return;
    }
    if (m_in.size() < 8) return;
    const std::string header = m_in.substr(0, 8);
    m_in.erase(0, 8);
    m_headers.push_back(header);
    if (header[0] != 0x0A || (header[1] != 5 && header[1] != 6)) {
        Violation("an unknown header");
        return;
    }
    if (header[1] == 6) {
        if (m_hangUpAfter == 0) {
            m_hangUpAfter = -1;
            lock.unlock();
            Inject(Fault::HangUp);
            Answer("");
            return;
        }
        m_kind = uint8_t(header[2]);
        // The upload header holds the block count less one: 0 means 512 bytes, 3 means 2048.
        m_expect = (size_t(Le(header, 6, 2)) + 1) * 512;
        lock.unlock();
        Answer(std::string("\x0A\x06\x00\x00\x00", 5));
        return;
    }
    if (uint8_t(header[2]) != 0xC7 || uint8_t(header[3]) != 0xFF) Violation("a download of another file");
    std::string answer("\x0A\x05", 2);
    if (m_downloadStatus != 0 || m_history.empty()) {
        answer.push_back(char(m_downloadStatus ? m_downloadStatus : 0x08));
        answer.append(2, '\0');
    } else {
        const std::string file = m_history.front();
        answer.push_back('\0');
        // Here the count is the real one, unlike in the upload header: 1024 bytes are announced as
        // 2.
        AppendLe(answer, uint32_t(file.size() / 512), 2);
        answer += file;
        if (m_cutDownloads > 0) {
            // Half the file, then the line goes; the file stays for the next try.
            --m_cutDownloads;
            lock.unlock();
            Answer(answer.substr(0, answer.size() / 2));
            Inject(Fault::HangUp);
            Answer("");
            return;
        }
        // Taken off only when the whole file is handed out; a cut download or a set status leaves
        // it at the front.
        m_history.pop_front();
    }
    lock.unlock();
    Answer(answer);
}

}  // namespace sim
