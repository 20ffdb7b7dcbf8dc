/*
 * Plays the scale's end of a framed protocol and notes a sender's mistakes as violations. OnBytes
 * gathers the stream into frames and hands each body with a right check value to Handle, which
 * answers probes and passes blocks to WriteBlock or ReadBlock. When a file's last block is in,
 * FileDone picks the check or decoder for its type, and the getters return copies of the results.
 * The UDP side answers probes alone and calls back into its owner, so m_state guards what the
 * links and the test share.
 */
#include "tests/sim/massavpm/vpm_sim.h"

#include "tests/sim/harness/wire_fields.h"

namespace sim {
namespace {

uint8_t At(const std::string& s, size_t i) { return uint8_t(s[i]); }
std::string Le16(unsigned v) { return std::string{char(v & 0xFF), char((v >> 8) & 0xFF)}; }

const std::string kHead("\xF8\x55\xCE", 3);

}  // namespace

// The check value as the scale computes it: a CRC step on the value's high byte, then the byte
// shifted in at the bottom.
uint16_t VpmSimCheck(const std::string& bytes) {
    // The first two bytes only shift in, as the high byte is still zero: 85 01 gives 8501. The
    // polynomial can take part from the third byte on.
    uint16_t value = 0;
    for (char c : bytes) {
        uint16_t a = value & 0xFF00, t = 0;
        for (int i = 0; i < 8; ++i, a = uint16_t(a << 1)) t = uint16_t(((t ^ a) & 0x8000) ? (t << 1) ^ 0x1021 : t << 1);
        value = uint16_t(t ^ ((value << 8) | uint8_t(c)));
    }
    return value;
}

std::string VpmSimFrame(uint8_t command, const std::string& data) {
    const std::string body = std::string(1, char(command)) + data;
    // The length counts the command and the data, not the head, itself or the check: a probe is F8
    // 55 CE 01 00 00 00 00.
    return kHead + Le16(unsigned(body.size())) + body + Le16(VpmSimCheck(body));
}

class VpmSim::UdpSide : public DeviceEndpoint {
public:
    UdpSide(VpmSim& owner, const std::string& address, int port)
        : DeviceEndpoint(Kind::Udp, address.c_str(), port), m_owner(owner) {
        Start();
    }
    ~UdpSide() override { Stop(); }
    std::atomic<bool> stranger{false};

protected:
    void OnBytes(const std::string& bytes) override {
        if (bytes != VpmSimFrame(0x00, "")) {
            m_owner.Violation("datagram other than a probe");
            return;
        }
        const std::string answer = m_owner.ProbeAnswer();
        // The lambda damages only the last check byte, so head and length still read right in a
        // spoilt answer.
        if (stranger)
            SendFromStranger(answer);
        else
            Answer(answer, [](std::string& a) { a.back() = char(At(a, a.size() - 1) ^ 0x5A); });
    }

private:
    VpmSim& m_owner;
};

VpmSim::VpmSim(PtyPair& pty) : DeviceEndpoint(pty) { Start(); }

VpmSim::VpmSim(int octet, int port) : DeviceEndpoint(Kind::Tcp, ("127.0.0." + std::to_string(octet)).c_str(), port) {
    // Made in the body, when the members ProbeAnswer uses are ready, because the UDP side starts
    // itself in its constructor.
    m_probe = std::make_unique<UdpSide>(*this, "127.0.0." + std::to_string(octet), port);
    Start();
}

VpmSim::~VpmSim() {
    // The UDP side goes first, as its OnBytes calls back into this object.
    m_probe.reset();
    Stop();
}

int VpmSim::ProbePort() const { return m_probe ? m_probe->Port() : 0; }
DeviceEndpoint* VpmSim::ProbeEndpoint() { return m_probe.get(); }
void VpmSim::SetProbeFromStranger(bool stranger) {
    if (m_probe) m_probe->stranger = stranger;
}

std::map<uint32_t, VpmSimGoods> VpmSim::Goods() const {
    std::lock_guard lock(m_state);
    return m_goods;
}
std::vector<VpmSimBlock> VpmSim::Blocks() const {
    std::lock_guard lock(m_state);
    return m_blocks;
}
std::map<unsigned, std::string> VpmSim::Files() const {
    std::lock_guard lock(m_state);
    return m_files;
}
std::map<std::pair<unsigned, unsigned>, std::string> VpmSim::Messages() const {
    std::lock_guard lock(m_state);
    return m_messages;
}
std::vector<std::string> VpmSim::Templates() const {
    std::lock_guard lock(m_state);
    return m_templates;
}
int VpmSim::Probes() const {
    std::lock_guard lock(m_state);
    return m_probes;
}
void VpmSim::RefuseWrites(bool refuse) {
    std::lock_guard lock(m_state);
    m_refuse = refuse;
}
void VpmSim::AnswerError(bool error) {
    std::lock_guard lock(m_state);
    m_error = error;
}
// Sets what ReadBlock gives back, without decoding it: Goods(), Messages() and Templates() stay as
// they were.
void VpmSim::SetFile(unsigned type, const std::string& bytes) {
    std::lock_guard lock(m_state);
    m_files[type] = bytes;
}

// Locks m_state itself, so a caller must not hold it.
std::string VpmSim::ProbeAnswer() {
    std::lock_guard lock(m_state);
    ++m_probes;
    std::string data = "VPM-15.2 ";
    data.resize(24, '\0');
    data += Le16(0x0102);
    return VpmSimFrame(0x01, data);
}

void VpmSim::OnBytes(const std::string& bytes) {
    m_rx += bytes;
    while (!m_rx.empty()) {
        // Only as many head bytes as have come are compared, so a lone F8 waits for more while a
        // wrong first byte is caught at once.
        if (m_rx.compare(0, std::min<size_t>(3, m_rx.size()), kHead, 0, std::min<size_t>(3, m_rx.size())) != 0) {
            Violation("frame not beginning F8 55 CE");
            m_rx.clear();
            return;
        }
        if (m_rx.size() < 5) return;
        const size_t length = Le(m_rx, 3, 2);
        if (length == 0 || m_rx.size() < length + 7) return;
        const std::string body = m_rx.substr(5, length);
        const unsigned check = Le(m_rx, 5 + length, 2);
        // Taken out before the check is tested, so a spoilt frame is skipped and the next one in
        // the same read is still handled.
        m_rx.erase(0, length + 7);
        if (check != VpmSimCheck(body)) {
            Violation("frame check value wrong");
            continue;
        }
        Handle(body);
    }
}

void VpmSim::Handle(const std::string& body) {
    std::string answer;
    const uint8_t command = At(body, 0);
    if (command == 0x00) {
        if (LinkKind() != Kind::Pty) Violation("probe over TCP");
        answer = ProbeAnswer();
    } else {
        // Held over the block work and released before Answer; the probe branch stays outside
        // because ProbeAnswer takes the same lock.
        std::lock_guard lock(m_state);
        if (command == 0x82) {
            answer = WriteBlock(body.substr(1));
        } else if (command == 0x85) {
            answer = ReadBlock(body.substr(1));
        } else {
            Violation("unknown command");
            return;
        }
        if (answer.empty()) return;
        // Only the command byte changes, and only after WriteBlock has run: a good block answered
        // with F0 is still stored.
        if (m_error) answer[0] = char(0xF0);
        answer = VpmSimFrame(uint8_t(answer[0]), answer.substr(1));
    }
    Answer(answer, [](std::string& a) { a.back() = char(At(a, a.size() - 1) ^ 0x5A); });
}

std::string VpmSim::WriteBlock(const std::string& d) {
    if (d.size() < 7 || Le(d, 5, 2) != d.size() - 7) {
        Violation("write block malformed");
        return {};
    }
    const unsigned type = At(d, 0), count = Le(d, 1, 2), number = Le(d, 3, 2);
    const std::string data = d.substr(7);
    const std::string head = std::string(1, char(type)) + Le16(count) + Le16(number);
    if (m_refuse) return "C" + head;
    // Every block but the last must be full: 2500 bytes go as 1024, 1024 and 452. A wrong size is
    // noted, but does not by itself keep the block out.
    if (data.size() > 1024 || (number < count && data.size() != 1024)) Violation("block size other than 1024");
    // Block 1 drops whatever was left unfinished, so a sender that gave up can begin the file
    // again.
    if (number == 1) {
        m_building.clear();
        m_buildType = type;
        m_buildCount = count;
        m_buildNext = 1;
    }
    // After a last block m_buildNext is count + 1, so block 3 of 3 sent twice gets 'C' the second
    // time.
    if (number != m_buildNext || type != m_buildType || count != m_buildCount || number > count) {
        Violation("block out of sequence");
        return "C" + head;
    }
    m_blocks.push_back({type, number, count, data.size()});
    m_building += data;
    ++m_buildNext;
    if (number == count) {
        m_files[type] = m_building;
        FileDone(type);
    }
    return "B" + head;
}

std::string VpmSim::ReadBlock(const std::string& d) {
    // The bytes after the type must be count 0 and number 1. A malformed request is noted but
    // still answered, hence the test for an empty d below.
    if (d.size() != 5 || d.substr(1) != std::string{0, 0, 1, 0}) Violation("read block request malformed");
    const unsigned type = d.empty() ? 0 : At(d, 0);
    const std::string head = std::string(1, char(type)) + Le16(0) + Le16(1);
    const auto file = m_files.find(type);
    if (file == m_files.end()) return "F" + head;
    const std::string data = file->second.substr(0, 1024);
    return "E" + head + Le16(unsigned(data.size())) + data;
}

void VpmSim::FileDone(unsigned type) {
    const std::string& f = m_files[type];
    switch (type) {
    case 1: DecodeGoods(f); break;
    // Each layout is its number, 1 or 2, and 409 bytes that must be the same in both; an empty
    // file passes.
    case 2:
        if (!f.empty() && (f.size() != 820 || At(f, 0) != 1 || At(f, 410) != 2 ||
                           f.substr(1, 409) != f.substr(411, 409)))
            Violation("layout file not two layouts of 410 bytes");
        break;
    case 3: DecodeTemplates(f); break;
    case 5: DecodeMessages(f); break;
    default: Violation("unknown file type");
    }
}

void VpmSim::DecodeGoods(const std::string& f) {
    m_goods.clear();
    for (size_t at = 0; at < f.size();) {
        if (at + 46 > f.size()) {
            Violation("goods record cut short");
            return;
        }
        // The length field leaves out itself and the four bytes before it: a 60-byte record
        // carries 54.
        const size_t size = Le(f, at + 4, 2) + 6;
        if (at + size > f.size()) {
            Violation("goods record longer than the file");
            return;
        }
        const std::string r = f.substr(at, size);
        at += size;
        unsigned sum = 0;
        // The last byte is the plain sum of the bytes before it, modulo 256.
        for (size_t i = 0; i + 1 < r.size(); ++i) sum += At(r, i);
        if ((sum & 0xFF) != At(r, r.size() - 1)) Violation("goods record check byte wrong");
        VpmSimGoods g;
        g.size = size;
        g.kind = At(r, 6);
        g.unit1 = At(r, 8);
        g.unit2 = At(r, 9);
        g.price = Le(r, 11, 4);
        g.itemCode = Le(r, 19, 4);
        g.year = At(r, 23);
        g.month = At(r, 24);
        g.day = At(r, 25);
        int64_t minutes = 0;
        // Six bytes, lowest first, hold a signed 48-bit number: six FF bytes give 2^48 - 1, and
        // taking off 2^48 leaves -1.
        for (size_t i = 6; i-- > 0;) minutes = minutes << 8 | At(r, 29 + i);
        if (minutes & (int64_t(1) << 47)) minutes -= int64_t(1) << 48;
        g.shelfMinutes = minutes;
        if (At(r, 7) || At(r, 10) || Le(r, 15, 4) || Le(r, 26, 3) || r.substr(35, 9) != std::string(9, '\0'))
            Violation("goods record zero bytes set");
        size_t p = 44;
        const size_t n1 = At(r, p);
        g.name1 = r.substr(p + 1, n1);
        p += 1 + n1;
        if (n1 > 27) Violation("name line 1 over 27");
        if (p < r.size() && At(r, p) == 0x0C) {
            const size_t n2 = At(r, p + 2);
            if (At(r, p + 1) != 0 || n2 == 0 || n2 > 27) Violation("name line 2 malformed");
            g.name2 = r.substr(p + 3, n2);
            p += 3 + n2;
        }
        bool ok = p < r.size() && At(r, p++) == 0x0D;
        // A record without message lines has 00 00 before the closing 0D; p is left on that 0D,
        // where the loop below also leaves it.
        if (ok && r.compare(p, 2, std::string(2, '\0')) == 0 && At(r, p + 2) == 0x0D) {
            p += 2;  // no lines
        } else {
            // Lines go as 00, length and text with 0C between them: AB and C are 00 02 41 42 0C 00
            // 01 43.
            while (ok) {
                if (p + 2 > r.size() || At(r, p) != 0) {
                    ok = false;
                    break;
                }
                const size_t n = At(r, p + 1);
                if (n == 0 || n > 54) ok = false;
                g.lines.push_back(r.substr(p + 2, n));
                p += 2 + n;
                if (p < r.size() && At(r, p) == 0x0C) {
                    ++p;
                } else {
                    break;
                }
            }
        }
        size_t total = 0;
        // Each line costs 3 bytes beyond its text: 12 lines of 30 make 396 and pass, 12 of 31 make
        // 408.
        for (const std::string& line : g.lines) total += 3 + line.size();
        if (g.lines.size() > 12 || total > 400) Violation("message lines over their limits");
        if (!ok || r.compare(p, 4, std::string{0x0D, 0, 0, 0x0D}) != 0 || p + 5 != r.size()) {
            Violation("goods record texts malformed");
            continue;
        }
        m_goods[Le(r, 0, 4)] = g;
    }
}

void VpmSim::DecodeMessages(const std::string& f) {
    m_messages.clear();
    size_t at = 0;
    for (unsigned message = 1; message <= 2; ++message) {
        for (unsigned field = 1; field <= 20; ++field) {
            // The length at byte 4 counts the zero, the text's own length byte, the text and the
            // closing 0D: for 5 characters it is 8, and the whole entry is 14 bytes. Entries must
            // come in order, with none left out even when its text is empty.
            if (at + 9 > f.size() || Le(f, at, 2) != message || Le(f, at + 2, 2) != field || At(f, at + 6) != 0 ||
                Le(f, at + 4, 2) != At(f, at + 7) + 3u || at + 9 + At(f, at + 7) > f.size() ||
                At(f, at + 8 + At(f, at + 7)) != 0x0D) {
                Violation("message file malformed");
                return;
            }
            m_messages[{message, field}] = f.substr(at + 8, At(f, at + 7));
            at += 9 + At(f, at + 7);
        }
    }
    if (at != f.size()) Violation("message file longer than 40 fields");
}

void VpmSim::DecodeTemplates(const std::string& f) {
    m_templates.clear();
    if (f.size() != 64 || f.substr(0, 6) != std::string{1, 0, 0, 0, 0x1A, 0} ||
        f.substr(32, 6) != std::string{2, 0, 0, 0, 0x1A, 0}) {
        Violation("template file malformed");
        return;
    }
    for (size_t at : {6u, 38u}) {
        // A text shorter than 26 bytes ends at its first zero; with no zero, find gives npos and
        // all 26 are kept.
        const std::string t = f.substr(at, 26);
        m_templates.push_back(t.substr(0, t.find('\0')));
    }
}

}  // namespace sim
