/*
 * Plays the scale as a two-step exchange: the address byte is answered first, then one command
 * block is collected and answered, and the scale waits for its address again. OnBytes does this
 * byte by byte, so a block may come in pieces of whatever size; BlockSize tells it when the block
 * is whole and Respond carries it out. Stored records and the test's fault switches are shared
 * under m_state, while m_addressed and m_block belong to OnBytes alone.
 */
#include "tests/sim/caslp16/lp16_sim.h"

#include "tests/sim/harness/wire_fields.h"

namespace sim {
namespace {

// Writes over bytes already there, low byte first, so the string must be at least at + width long.
void PutLe(std::string& s, size_t at, uint32_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) s[at + i] = char((v >> (8 * i)) & 0xFF);
}

// Kept as char so that they compare equal to bytes taken from a std::string, where 0x80 may be
// negative.
constexpr char kReady = char(0x80), kDenied = char(0xEE), kAccepted = char(0xAA);

}  // namespace

Lp16Sim::Lp16Sim(PtyPair& pty, uint8_t address) : DeviceEndpoint(pty), m_address(address) { Start(); }
Lp16Sim::Lp16Sim(uint8_t address) : DeviceEndpoint(Kind::Tcp), m_address(address) { Start(); }
Lp16Sim::~Lp16Sim() { Stop(); }

// The size includes the code byte: 0x84 is 3 bytes and 8 lines of 50, 403 in all. 0 stands for an
// unknown command, so a new command needs its size here as well as its case in Respond.
size_t Lp16Sim::BlockSize(uint8_t code) const {
    switch (code) {
    case 0x82: return 84;
    case 0x84: return 403;
    case 0x81:
    case 0x92: return 5;
    case 0x89:
    case 0x95:
    case 0x98: return 1;
    case 0x8A: return 10;
    case 0x94: return 57;
    default: return 0;
    }
}

void Lp16Sim::OnBytes(const std::string& bytes) {
    // A mute scale is a switched-off one: it takes nothing in either.
    if (Muted()) return;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t b = uint8_t(bytes[i]);
        // Its address where a block should begin is a sender that missed the "ready" and
        // addresses the scale anew (no command has the address's code): the scale answers it
        // again, whenever it reads it (no clock of its own, which a late reader would misjudge).
        if (m_addressed && m_block.empty() && b == m_address && BlockSize(b) == 0) m_addressed = false;
        // A repeated address has just cleared m_addressed, so that same byte is answered here and
        // does not start a block.
        if (!m_addressed) {
            if (b != m_address) {
                Violation("byte " + std::to_string(b) + " instead of the address");
                continue;
            }
            std::string reply;
            {
                std::lock_guard lock(m_state);
                // A reply set by the test wins over the refusal switch.
                reply = !m_addressReply.empty() ? m_addressReply : std::string(1, m_refuseAddress ? kDenied : kReady);
            }
            Raw(reply);
            // Only the last byte counts: 0xEE 0x80 leaves the scale addressed, 0x80 0xEE does not.
            // The reply has at least one byte, so back() is valid.
            m_addressed = reply.back() == kReady;
            continue;
        }
        m_block.push_back(char(b));
        const size_t size = BlockSize(uint8_t(m_block[0]));
        if (size == 0) {
            Violation("unknown command " + std::to_string(uint8_t(m_block[0])));
            m_block.clear();
            // The length of an unknown block cannot be told, so its remaining bytes are judged as
            // addresses, and each that is not the address is one more violation.
            m_addressed = false;
            continue;
        }
        if (m_block.size() < size) continue;
        std::string answer;
        std::vector<std::string> found;
        {
            std::lock_guard lock(m_state);
            // Recorded before the block is carried out, so refused commands appear in Codes too.
            m_codes.push_back(uint8_t(m_block[0]));
            answer = Respond(m_block);
            found.swap(m_found);
        }
        for (const std::string& f : found) Violation(f);
        m_block.clear();
        // One address opens the way for one block; the next command needs the address again.
        m_addressed = false;
        // What breaks the protocol gets no answer.
        if (found.empty()) Answer(answer);
    }
}

// Called with m_state held and a block of exactly BlockSize bytes, which keeps the fixed offsets
// below in range.
std::string Lp16Sim::Respond(const std::string& b) {
    const std::string ok(1, kAccepted);
    switch (uint8_t(b[0])) {
    case 0x82: {
        LpGoods g;
        const uint32_t number = Le(b, 1, 4);
        g.digits = b.substr(5, 6);
        // The lowest digit comes first, so the loop runs from the last byte back: 6 5 4 3 2 1
        // gives 123456.
        for (size_t i = 6; i-- > 0;) {
            if (uint8_t(g.digits[i]) > 9) m_found.push_back("code digit above 9");
            g.code = g.code * 10 + uint8_t(g.digits[i]);
        }
        g.name1 = FieldText(b, 11, 28);
        g.name2 = FieldText(b, 39, 28);
        g.price = Le(b, 67, 4);
        g.shelfLife = b.substr(71, 3);
        g.message = uint16_t(Le(b, 82, 2));
        if (b.substr(74, 8).find_first_not_of('\0') != std::string::npos) m_found.push_back("reserved bytes not zero");
        // Numbers outside 1 to 4000 are an ordinary refusal, answered with 0xEE, and not a
        // violation.
        if (number == 0 || number > 4000) return std::string(1, kDenied);
        m_goods[number] = g;
        return ok;
    }
    case 0x84: {
        const uint16_t number = uint16_t(Le(b, 1, 2));
        std::array<std::string, 8> lines;
        // Line k starts at 3 + 50 * k; the last one takes bytes 353 to 402, the end of the block.
        for (size_t k = 0; k < 8; ++k) lines[k] = FieldText(b, 3 + 50 * k, 50);
        m_messages[number] = lines;
        return ok;
    }
    case 0x81: {
        const uint32_t number = Le(b, 1, 4);
        // Goods without a counter get a zero one here, so the reading is accepted and shows zeros.
        const LpCounter c = m_counters[number];
        std::string r(100, '\0');
        uint32_t code = c.code;
        // The code goes back in the order goods records use, lowest digit first: 123456 becomes 6
        // 5 4 3 2 1 in bytes 4 to 9.
        for (size_t i = 0; i < 6; ++i, code /= 10) r[4 + i] = char(code % 10);
        PutLe(r, 66, c.price, 4);
        PutLe(r, 89, c.sum, 4);
        PutLe(r, 93, c.quantity, 4);
        if (c.marked) r[97] = 1;
        return ok + r;
    }
    case 0x92:
        // The number is kept even when there was no counter to erase, so a test can see the
        // command itself.
        m_cleared.insert(Le(b, 1, 4));
        m_counters.erase(Le(b, 1, 4));
        return ok;
    case 0x89: return ok + std::string(15, '\0');
    case 0x95: return ok + m_settings;
    case 0x98: {
        // Lines set by the test can have any length; cut or filled to 28 each, they make the reply
        // 57 bytes with the accept byte.
        std::string r = m_shop[0].substr(0, 28);
        r.resize(28, '\0');
        std::string r2 = m_shop[1].substr(0, 28);
        r2.resize(28, '\0');
        return ok + r + r2;
    }
    case 0x8A:
        for (int i = 1; i <= 3; ++i)
            if (uint8_t(b[size_t(i)]) > 9) m_found.push_back("department digit above 9");
        m_settings = b.substr(1, 9);
        return ok;
    case 0x94:
        m_shop = {FieldText(b, 1, 28), FieldText(b, 29, 28)};
        return ok;
    }
    // OnBytes stops codes without a size before they come here, so this is reached only by a code
    // BlockSize knows and the switch does not.
    return std::string(1, kDenied);
}

std::map<uint32_t, LpGoods> Lp16Sim::Goods() const {
    std::lock_guard lock(m_state);
    return m_goods;
}

std::map<uint16_t, std::array<std::string, 8>> Lp16Sim::Messages() const {
    std::lock_guard lock(m_state);
    return m_messages;
}

void Lp16Sim::SetCounter(uint32_t goods, LpCounter counter) {
    std::lock_guard lock(m_state);
    m_counters[goods] = counter;
}

std::set<uint32_t> Lp16Sim::ClearedCounters() const {
    std::lock_guard lock(m_state);
    return m_cleared;
}

std::string Lp16Sim::Settings() const {
    std::lock_guard lock(m_state);
    return m_settings;
}

// The string is sent back as it is, with no fitting, so it has to be nine bytes long.
void Lp16Sim::SetSettings(const std::string& nine) {
    std::lock_guard lock(m_state);
    m_settings = nine;
}

std::array<std::string, 2> Lp16Sim::Shop() const {
    std::lock_guard lock(m_state);
    return m_shop;
}

void Lp16Sim::SetShop(const std::string& line1Oem, const std::string& line2Oem) {
    std::lock_guard lock(m_state);
    m_shop = {line1Oem, line2Oem};
}

// An empty string brings back the scale's own reply, and with it the effect of RefuseAddress.
void Lp16Sim::SetAddressReply(const std::string& bytes) {
    std::lock_guard lock(m_state);
    m_addressReply = bytes;
}

void Lp16Sim::RefuseAddress(bool on) {
    std::lock_guard lock(m_state);
    m_refuseAddress = on;
}

std::vector<uint8_t> Lp16Sim::Codes() const {
    std::lock_guard lock(m_state);
    return m_codes;
}

}  // namespace sim
