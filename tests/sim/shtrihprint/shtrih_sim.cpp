/*
 * Plays a label-printing scale over a serial line or over datagrams, which differ in handshake and
 * framing but share the command logic. OnBytes picks the link: serial bytes go one by one through
 * OnSerialByte, a datagram must be an enquiry or one whole frame, and both end in OnMessage. There
 * Respond changes the stored state and builds the answer under m_state, and SendAnswer frames and
 * sends it. Protocol breaks gather in m_found while the lock is held and are reported after it is
 * released; such a message gets no answer.
 */
#include "tests/sim/shtrihprint/shtrih_sim.h"

#include "tests/sim/harness/wire_fields.h"

namespace sim {
namespace {

constexpr uint8_t kStx = 0x02, kEnq = 0x05, kAck = 0x06, kNak = 0x15, kBusy = 0x0B;

// Covers the length byte and the message but not STX: for the single byte 0x11 it is 0x01 ^ 0x11 =
// 0x10.
uint8_t Lrc(const std::string& message) {
    uint8_t x = uint8_t(message.size());
    for (char c : message) x ^= uint8_t(c);
    return x;
}

// The LRC is added for the serial link; a datagram ends with the message itself.
std::string FrameOf(const std::string& message, bool serial) {
    std::string f{char(kStx), char(message.size())};
    f += message;
    if (serial) f.push_back(char(Lrc(message)));
    return f;
}

// Byte and flag settings: write command -> read command.
const std::map<uint8_t, uint8_t> kWrites = {{0x7B, 0x7A}, {0x71, 0x70}, {0x73, 0x72}, {0x2F, 0x2C}, {0x75, 0x74},
                                            {0x7F, 0x7E}, {0x47, 0x46}, {0x49, 0x48}, {0x87, 0x86}, {0x83, 0x82},
                                            {0x81, 0x80}, {0x89, 0x88}};
// Values above 1 for these are recorded as violations, though Respond still stores them.
const uint8_t kFlagWrites[] = {0x2F, 0x87, 0x83, 0x81, 0x89, 0x29};

}  // namespace

ShtrihPrintSim::ShtrihPrintSim(PtyPair& pty, std::string password)
    : DeviceEndpoint(pty), m_serial(true), m_password(std::move(password)) {
    // Called in the body, when the members that OnBytes works with are already initialised.
    Start();
}

ShtrihPrintSim::ShtrihPrintSim(std::string password)
    : DeviceEndpoint(Kind::Udp), m_serial(false), m_password(std::move(password)) {
    Start();
}

// Stops the endpoint while this class's members still exist; the base destructor would run after
// they are gone.
ShtrihPrintSim::~ShtrihPrintSim() { Stop(); }

void ShtrihPrintSim::OnBytes(const std::string& bytes) {
    if (m_serial) {
        // A serial read may end anywhere in a frame, so the frame is put together across calls in
        // m_rx.
        for (char c : bytes) OnSerialByte(uint8_t(c));
        return;
    }
    if (bytes.size() == 1 && uint8_t(bytes[0]) == kEnq) {
        bool busy;
        {
            std::lock_guard lock(m_state);
            ++m_enquiries;
            busy = m_busy;
        }
        // Sent after the lock is released, from the copy of the flag taken under it.
        Raw(std::string(1, char(busy ? kBusy : kAck)));
        return;
    }
    // STX, length and message, with no LRC, make the length plus 2: a request of the one byte 0x11
    // is a datagram of 3 bytes.
    if (bytes.size() < 2 || uint8_t(bytes[0]) != kStx || bytes.size() != size_t(uint8_t(bytes[1])) + 2) {
        Violation("malformed datagram of " + std::to_string(bytes.size()) + " bytes");
        return;
    }
    OnMessage(bytes.substr(2));
}

// With m_rx empty the byte is a control byte; after STX everything up to the announced length is
// frame content, whatever its value.
void ShtrihPrintSim::OnSerialByte(uint8_t byte) {
    if (m_rx.empty()) {
        if (byte == kEnq) {
            std::string pending;
            {
                std::lock_guard lock(m_state);
                ++m_enquiries;
                pending = m_pending;
            }
            if (pending.empty()) {
                Raw(std::string(1, char(kNak)));
            } else {
                // The answer is still unacknowledged: ACK announces it and the frame goes out
                // again. It stays pending, so a further ENQ repeats it once more.
                Raw(std::string(1, char(kAck)));
                Answer(pending, [](std::string& f) { f.back() = char(~uint8_t(f.back())); });
            }
        } else if (byte == kAck) {
            std::lock_guard lock(m_state);
            // From here on an ENQ is answered with NAK, meaning ready for a command.
            m_pending.clear();
        } else if (byte == kStx) {
            m_rx.push_back(char(byte));
        } else if (byte != kNak) {
            // A NAK from the host is not reported and brings no repeat; ENQ is what gets the
            // pending answer again.
            Violation("stray byte " + std::to_string(byte));
        }
        return;
    }
    m_rx.push_back(char(byte));
    // STX, length, message and LRC: the request 02 01 11 10 (hex) is complete at 4 bytes, its
    // length of 1 plus 3.
    if (m_rx.size() < 2 || m_rx.size() < size_t(uint8_t(m_rx[1])) + 3) return;
    const std::string message = m_rx.substr(2, uint8_t(m_rx[1]));
    const bool good = Lrc(message) == uint8_t(m_rx.back());
    // Cleared before the LRC verdict, so a bad frame does not swallow the bytes after it.
    m_rx.clear();
    if (!good) {
        Violation("frame with a wrong LRC");
        Raw(std::string(1, char(kNak)));
        return;
    }
    // The host gets the acknowledgement of its frame ahead of the answer.
    Raw(std::string(1, char(kAck)));
    OnMessage(message);
}

void ShtrihPrintSim::OnMessage(const std::string& message) {
    std::string answer;
    std::vector<std::string> found;
    {
        std::lock_guard lock(m_state);
        m_commands.push_back(message);
        answer = Respond(message);
        // Turns the echoed command code into the next one, 0x11 into 0x12, so the answer does not
        // match the request.
        if (m_otherCode) answer[0] = char(uint8_t(answer[0]) + 1);
        // Takes the findings and leaves m_found empty for the next message.
        found.swap(m_found);
    }
    for (const std::string& f : found) Violation(f);
    // What breaks the protocol gets no answer.
    if (!found.empty()) return;
    SendAnswer(answer);
}

// On the serial link the frame is kept before it is sent, so that an ENQ can ask for it again.
// Datagrams have no such repeat.
void ShtrihPrintSim::SendAnswer(const std::string& message) {
    const std::string frame = FrameOf(message, m_serial);
    bool stranger;
    {
        std::lock_guard lock(m_state);
        if (m_serial) m_pending = frame;
        stranger = m_stranger;
    }
    // Goes out before the real answer, with the same command code but error 122, so a host that
    // does not check the sender would take it for a refusal.
    if (stranger) SendFromStranger(FrameOf(std::string{message[0], char(122)}, false));
    // Inverting every bit is sure to give a different last byte, which is the LRC on the serial
    // link.
    Answer(frame, [](std::string& f) { f.back() = char(~uint8_t(f.back())); });
}

// The caller must hold m_state. There are two ways to refuse: refuse() also records a violation,
// which makes OnMessage drop the answer, while a plainly returned code and error reach the host. A
// case that finds the wrong length breaks out of the switch to the refusal at the end.
std::string ShtrihPrintSim::Respond(const std::string& m) {
    const uint8_t code = uint8_t(m[0]);
    std::string a{char(code), 0};
    auto refuse = [&](uint8_t error, const std::string& why) {
        m_found.push_back(why);
        return std::string{char(code), char(error)};
    };
    auto length = [&](size_t n) { return m.size() == n; };
    if (code != 0x11 && code != 0x12) {
        if (m.size() < 5) return refuse(121, "command without its password");
        // A wrong password is the scale's to refuse, not a break of the protocol.
        if (m.substr(1, 4) != m_password) return std::string{char(code), char(122)};
    }
    switch (code) {
    case 0x11: {
        if (!length(1)) break;
        // Offsets here count from after the code and error bytes. Two-byte values go low byte
        // first: a capacity of 4000 is A0 0F (hex).
        std::string s(72, '\0');
        s[7] = char(m_goodsCapacity & 0xFF);
        s[8] = char(m_goodsCapacity >> 8);
        s[9] = char(m_messageCapacity & 0xFF);
        s[10] = char(m_messageCapacity >> 8);
        s[11] = char(m_linesPerMessage);
        s[31] = char(m_packing);
        s[33] = char(m_printing);
        s[34] = char(m_weightChange & 0xFF);
        s[35] = char(m_weightChange >> 8);
        return a + s;
    }
    case 0x12: {
        if (!length(1)) break;
        uint8_t flags = 0;
        // Clearing advances only when polled. With SetClearing(2, false), two polls after 0x18
        // show flag 0x01, and the third empties goods and messages and shows 0.
        if (m_clearing) {
            if (m_clearLeft > 0) {
                --m_clearLeft;
                flags |= m_clearing;
            } else {
                // A failed clearing keeps the data, and its flag is shown in one answer, since
                // m_clearing is reset right after.
                if (m_clearFails) flags |= m_clearFailed;
                if (!m_clearFails && m_clearing == 0x01) {
                    m_goods.clear();
                    m_messages.clear();
                }
                if (!m_clearFails && m_clearing == 0x02) m_counters.clear();
                m_clearing = 0;
            }
        }
        return a + std::string(2, '\0') + char(flags);
    }
    case 0x18:
    case 0x19:
        if (!length(5)) break;
        // Only notes what is to be cleared; the data stays until the polls of 0x12 have run out.
        m_clearing = code == 0x18 ? 0x01 : 0x02;
        m_clearFailed = code == 0x18 ? 0x08 : 0x10;
        m_clearLeft = m_clearPolls;
        return a;
    case 0x57: {
        if (!length(87)) break;
        const uint16_t number = uint16_t(Le(m, 5, 2));
        // Goods are numbered from 1 up to the capacity; anything else is the scale's own refusal
        // and is answered.
        if (number == 0 || number > m_goodsCapacity) return std::string{char(code), char(128)};
        ShtrihGoods g;
        g.code = Le(m, 7, 4);
        g.name1 = FieldText(m, 11, 28);
        g.name2 = FieldText(m, 39, 28);
        g.price = Le(m, 67, 4);
        g.shelfLife = uint16_t(Le(m, 71, 2));
        g.messageNumber = uint16_t(Le(m, 77, 2));
        g.flags = uint8_t(m[79]);
        g.day = uint8_t(m[84]);
        g.month = uint8_t(m[85]);
        g.year = uint8_t(m[86]);
        // The record is still stored if the next check passes, but the finding keeps the answer
        // back.
        if (Le(m, 73, 4) != 0 || Le(m, 80, 4) != 0) m_found.push_back("goods record with non-zero reserved fields");
        // Has to come before the store, so a refused record does not replace the one already held.
        if (g.messageNumber > m_messageCapacity) return std::string{char(code), char(135)};
        m_goods[number] = g;
        return a;
    }
    case 0x52: {
        if (!length(58)) break;
        const uint16_t number = uint16_t(Le(m, 5, 2));
        const uint8_t line = uint8_t(m[7]);
        if (line == 0 || line > m_linesPerMessage) return std::string{char(code), char(129)};
        if (number > m_messageCapacity) return std::string{char(code), char(135)};
        // Replaces this one line; the message's other lines stay.
        m_messages[number][line] = FieldText(m, 8, 50);
        return a;
    }
    case 0x60: {
        if (!length(7)) break;
        // Goods without a counter get a value-initialised entry instead of an error.
        const ShtrihCounter c = m_counters[uint16_t(Le(m, 5, 2))];
        AppendLe(a, c.sum, 4);
        AppendLe(a, c.quantity, 4);
        return a + std::string(2, '\0');
    }
    case 0x76:
        if (!length(5)) break;
        return a + char(m_prefixes[0]) + char(m_prefixes[1]) + char(m_prefixes[2]);
    case 0x77:
        if (!length(7)) break;
        // The index goes straight into an array of three, so it must be checked first.
        if (uint8_t(m[5]) > 2) return refuse(124, "prefix index " + std::to_string(uint8_t(m[5])));
        m_prefixes[uint8_t(m[5])] = uint8_t(m[6]);
        return a;
    case 0x27:
        if (!length(6)) break;
        m_printing = uint8_t(m[5]);
        return a;
    case 0x29:
        if (!length(6)) break;
        if (uint8_t(m[5]) > 1) m_found.push_back("flag value above 1");
        m_packing = uint8_t(m[5]);
        return a;
    case 0x28:
        if (!length(7)) break;
        m_weightChange = uint16_t(Le(m, 5, 2));
        return a;
    case 0x94:
        if (!length(6)) break;
        if (uint8_t(m[5]) < 1 || uint8_t(m[5]) > 2) return refuse(124, "text line number");
        // Padding with 28 zeros and cutting to 28 gives a fixed width whatever the stored length.
        return a + (m_lines[uint8_t(m[5]) - 1] + std::string(28, '\0')).substr(0, 28);
    case 0x95:
        if (!length(34)) break;
        if (uint8_t(m[5]) < 1 || uint8_t(m[5]) > 2) return refuse(124, "text line number");
        m_lines[uint8_t(m[5]) - 1] = FieldText(m, 6, 28);
        return a;
    default:
        if (kWrites.count(code)) {
            if (!length(6)) break;
            for (uint8_t f : kFlagWrites)
                if (f == code && uint8_t(m[5]) > 1) m_found.push_back("flag value above 1");
            // Stored under the read code, where the matching read looks: 0x7B with value 5 sets
            // entry 0x7A, and command 0x7A then returns 5.
            m_settings[kWrites.at(code)] = uint8_t(m[5]);
            return a;
        }
        // The code is no write command, so it is looked for among the read codes. A setting never
        // written reads as 0.
        for (const auto& [write, read] : kWrites)
            if (read == code) return length(5) ? a + char(m_settings[read]) : refuse(121, "short read");
        return refuse(120, "unknown command " + std::to_string(code));
    }
    return refuse(121, "command " + std::to_string(code) + " of " + std::to_string(m.size()) + " bytes");
}

std::map<uint16_t, ShtrihGoods> ShtrihPrintSim::Goods() const {
    std::lock_guard lock(m_state);
    return m_goods;
}

std::map<uint16_t, std::map<uint8_t, std::string>> ShtrihPrintSim::Messages() const {
    std::lock_guard lock(m_state);
    return m_messages;
}

void ShtrihPrintSim::SetCounter(uint16_t goods, ShtrihCounter counter) {
    std::lock_guard lock(m_state);
    m_counters[goods] = counter;
}

void ShtrihPrintSim::SetCapacities(uint16_t goods, uint16_t messages, uint8_t linesPerMessage) {
    std::lock_guard lock(m_state);
    m_goodsCapacity = goods;
    m_messageCapacity = messages;
    m_linesPerMessage = linesPerMessage;
}

// Takes the read code of a setting, not its write code, and gives 0 for one never set.
uint8_t ShtrihPrintSim::Setting(uint8_t readCode) const {
    std::lock_guard lock(m_state);
    auto it = m_settings.find(readCode);
    return it == m_settings.end() ? 0 : it->second;
}

void ShtrihPrintSim::SetSetting(uint8_t readCode, uint8_t value) {
    std::lock_guard lock(m_state);
    m_settings[readCode] = value;
}

uint8_t ShtrihPrintSim::Printing() const {
    std::lock_guard lock(m_state);
    return m_printing;
}

uint8_t ShtrihPrintSim::Packing() const {
    std::lock_guard lock(m_state);
    return m_packing;
}

uint16_t ShtrihPrintSim::WeightChange() const {
    std::lock_guard lock(m_state);
    return m_weightChange;
}

std::array<uint8_t, 3> ShtrihPrintSim::Prefixes() const {
    std::lock_guard lock(m_state);
    return m_prefixes;
}

// Lines are counted from 1, as in commands 0x94 and 0x95; the caller must pass a valid number.
std::string ShtrihPrintSim::TextLine(int line) const {
    std::lock_guard lock(m_state);
    return m_lines[line - 1];
}

void ShtrihPrintSim::SetTextLine(int line, const std::string& text) {
    std::lock_guard lock(m_state);
    m_lines[line - 1] = text;
}

// The poll count is taken when the next clearing starts, but the failure flag is read when it
// ends, so it can still affect one under way.
void ShtrihPrintSim::SetClearing(int polls, bool failed) {
    std::lock_guard lock(m_state);
    m_clearPolls = polls;
    m_clearFails = failed;
}

// Shows in the answer to a datagram enquiry; the serial handshake does not look at it.
void ShtrihPrintSim::SetBusy(bool busy) {
    std::lock_guard lock(m_state);
    m_busy = busy;
}

void ShtrihPrintSim::SetOtherCommandAnswers(bool on) {
    std::lock_guard lock(m_state);
    m_otherCode = on;
}

void ShtrihPrintSim::SetStrangerAnswers(bool on) {
    std::lock_guard lock(m_state);
    m_stranger = on;
}

// Includes commands that were refused, but not frames with a wrong LRC or malformed datagrams,
// which do not reach OnMessage.
std::vector<std::string> ShtrihPrintSim::Commands() const {
    std::lock_guard lock(m_state);
    return m_commands;
}

int ShtrihPrintSim::Enquiries() const {
    std::lock_guard lock(m_state);
    return m_enquiries;
}

}  // namespace sim
