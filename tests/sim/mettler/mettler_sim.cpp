/*
 * Decodes the record requests sent to the scale and keeps what they hold. OnBytes collects bytes
 * in m_rx until a whole request is there and passes it to Handle, which checks head and CRC, then
 * reads, clears or stores by operation and record code. A malformed write is reported as a
 * violation yet still answered with 06, unless its code is refused. The decoded state is guarded
 * by m_state, which the getters lock to return copies; Read, StoreGoods and StoreText rely on
 * Handle holding it.
 */
#include "tests/sim/mettler/mettler_sim.h"

#include "common/text.h"
#include "tests/sim/harness/wire_fields.h"

namespace sim {
namespace {

// The cast keeps bytes from 80 up from turning negative where char is signed.
uint8_t At(const std::string& s, size_t i) { return uint8_t(s[i]); }

uint16_t Crc(const std::string& bytes, size_t from, size_t to) {
    uint16_t crc = 0;
    for (size_t i = from; i < to; ++i) {
        crc ^= uint16_t(At(bytes, i) << 8);
        for (int b = 0; b < 8; ++b) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// A zero-padded or blank-padded OEM field as code page 1251, the padding cut.
std::string Field(const std::string& oem) {
    std::string t = oem.substr(0, oem.find('\0'));
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return Cp866ToCp1251(t);
}

constexpr size_t kHead = 15;

}  // namespace

MettlerSim::MettlerSim(int octet) : DeviceEndpoint(Kind::Tcp, ("127.0.0." + std::to_string(octet)).c_str(), 3001) {
    Start();
}

// Stops here, while the members OnBytes uses still exist; by the time the base destructor runs
// they are gone.
MettlerSim::~MettlerSim() { Stop(); }

std::map<uint32_t, MettlerSimGoods> MettlerSim::Goods() const {
    std::lock_guard lock(m_state);
    return m_goods;
}
std::map<unsigned, std::vector<std::string>> MettlerSim::Texts() const {
    std::lock_guard lock(m_state);
    return m_texts;
}
std::set<unsigned> MettlerSim::Indexes() const {
    std::lock_guard lock(m_state);
    return m_indexes;
}
std::string MettlerSim::Shop() const {
    std::lock_guard lock(m_state);
    return m_shop;
}
std::string MettlerSim::Barcode() const {
    std::lock_guard lock(m_state);
    return m_barcode;
}
void MettlerSim::SetShop(const std::string& name) {
    std::lock_guard lock(m_state);
    m_shop = name;
}
void MettlerSim::SetBarcode(const std::string& text) {
    std::lock_guard lock(m_state);
    m_barcode = text;
}
std::string MettlerSim::Layout() const {
    std::lock_guard lock(m_state);
    return m_layout;
}
std::vector<unsigned> MettlerSim::LabelFields() const {
    std::lock_guard lock(m_state);
    return m_fields;
}
int MettlerSim::Clears() const {
    std::lock_guard lock(m_state);
    return m_clears;
}
std::vector<MettlerSimRequest> MettlerSim::Requests() const {
    std::lock_guard lock(m_state);
    return m_requests;
}
void MettlerSim::RefuseCode(unsigned code) {
    std::lock_guard lock(m_state);
    m_refused = code;
}

void MettlerSim::OnBytes(const std::string& bytes) {
    m_rx += bytes;
    while (!m_rx.empty()) {
        if (At(m_rx, 0) != 0x02) {
            Violation("request not beginning 02");
            m_rx.clear();
            return;
        }
        if (m_rx.size() < 3) return;
        // The count takes in eight head bytes and the data. A goods record of 68 bytes counts 76,
        // which makes a frame of 85: 15 of head, 68 of data, 2 of CRC. Bytes left over stay in
        // m_rx for the next round.
        const size_t size = Le(m_rx, 1, 2) + 9;  // 02, the counted head and data, CRC
        if (m_rx.size() < size) return;
        const std::string frame = m_rx.substr(0, size);
        m_rx.erase(0, size);
        Handle(frame);
    }
}

void MettlerSim::Handle(const std::string& f) {
    std::string answer(1, char(0x06));
    {
        std::lock_guard lock(m_state);
        const size_t length = f.size() - kHead - 2;
        const unsigned code = Le(f, 8, 2), operation = At(f, 10);
        // Recorded before the checks, so malformed and refused requests are listed too.
        m_requests.push_back({code, operation, f.substr(kHead, length)});
        const std::string data = f.substr(kHead, length);
        if (Le(f, 1, 2) != length + 8 || Le(f, 3, 2) != 1 || Le(f, 5, 2) != length || At(f, 7) != 0 ||
            At(f, 11) != 0 || At(f, 12) != 1 || At(f, 13) != 0 || At(f, 14) != 0)
            Violation("request head malformed");
        // The CRC comes high byte first, unlike the little-endian numbers in the head, and leaves
        // out the leading 02.
        if ((unsigned(At(f, f.size() - 2)) << 8 | At(f, f.size() - 1)) != Crc(f, 1, f.size() - 2))
            Violation("request CRC wrong");
        if (operation == 2) {
            answer = Read(code, data);
        } else if (operation == 8) {
            if (code != 207 || data != std::string(45, '\0')) Violation("clear other than 45 zero bytes of 207");
            // The three go together even when the request was malformed; shop name, barcode text,
            // layout and label fields are kept.
            m_goods.clear();
            m_texts.clear();
            m_indexes.clear();
            ++m_clears;
        } else if (operation != 0) {
            Violation("unknown operation");
        } else if (code == m_refused) {
            // Tested after operations 2 and 8, so reads and clears of the code still work; the
            // refused write stores nothing.
            answer.assign(1, char(0x15));
        } else if (code == 207) {
            StoreGoods(data);
        } else if (code == 209) {
            StoreText(data);
        } else if (code == 216) {
            if (data.size() != 14 || Le(data, 0, 1) != Le(data, 4, 4) || data.substr(1, 3) != std::string(3, '\0') ||
                data.substr(8) != std::string(6, '\0'))
                Violation("index record malformed");
            else
                m_indexes.insert(At(data, 0));
        } else if (code == 212) {
            if (data.size() != 73 || data.substr(0, 2) != std::string{1, 0} || data.back() != 0)
                Violation("shop name record malformed");
            else
                m_shop = Field(data.substr(2, 70));
        } else if (code == 214) {
            if (data.size() != 20 || data.substr(0, 2) != std::string{1, 1})
                Violation("barcode record malformed");
            else
                m_barcode = data.substr(2);
        } else if (code == 260) {
            if (data.size() != 700) Violation("label layout not 700 bytes");
            m_layout = data;
        } else if (code == 243) {
            const std::string rest{0, 0x01, 0, 0x01, 0, 0x04, 0x01, 0x01, 0, 0, 0, 0, 0, 0x09, 0, 0, 0};
            if (data.size() != 18 || data.substr(1) != rest || At(data, 0) < 1 || At(data, 0) > 5)
                Violation("label field record malformed");
            else
                m_fields.push_back(At(data, 0));
        } else {
            Violation("write of an unknown record");
        }
    }
    // Runs after the lock is released. The function passed along can damage either kind of answer:
    // a lone byte becomes 15, a frame gets its last CRC byte changed, so its CRC no longer
    // matches.
    Answer(answer, [](std::string& a) {
        if (a.size() == 1)
            a[0] = 0x15;
        else
            a.back() = char(At(a, a.size() - 1) ^ 0x5A);
    });
}

std::string MettlerSim::Read(unsigned code, const std::string& request) {
    std::string data;
    if (code == 212 && request == std::string{1, 0}) {
        // Shop names are kept in code page 1251 and go out in 866, filled with zeros or cut to 70
        // bytes; the whole record is the 73 bytes a write has.
        std::string name = Cp1251ToCp866(m_shop);
        name.resize(70, '\0');
        data = std::string{1, 0} + name + std::string(1, '\0');
    } else if (code == 214 && request == std::string(1, char(1))) {
        data = std::string{1, 1} + m_barcode;
    } else if (code == 218 && request == std::string{1, 0}) {
        data = std::string{1, 0, 0x10, 0x27};
    } else {
        Violation("read of an unknown record");
        return std::string(1, char(0x15));
    }
    const size_t n = data.size() + 8;
    std::string a{0x66, 0x02, char(n & 0xFF), char(n >> 8)};
    a += {0x01, 0x00, char(data.size() & 0xFF), char(data.size() >> 8), 0x00, char(code & 0xFF), char(code >> 8),
          0x02, 0x00, 0x01, 0x00, 0x00};
    a += data;
    // n + 8 is the length so far, 16 head bytes and the data, and the CRC leaves out the leading
    // 66 02. A shop name record of 73 data bytes gives n = 81, a CRC over bytes 2 to 88 and a
    // frame of 91.
    const uint16_t crc = Crc(a, 2, n + 8);
    a.push_back(char(crc >> 8));
    a.push_back(char(crc & 0xFF));
    return a;
}

void MettlerSim::StoreGoods(const std::string& d) {
    if (d.size() != 68 || At(d, 45) != 0 || d.substr(50, 10) != std::string(10, '\0') || At(d, 61) != 0 ||
        d.substr(64, 2) != std::string(2, '\0') || d.substr(4, 13).find_first_not_of("0123456789") != std::string::npos) {
        Violation("goods record malformed");
        return;
    }
    MettlerSimGoods g;
    g.itemCode = d.substr(4, 13);
    g.name = Field(d.substr(17, 28));
    g.price = Le(d, 46, 4);
    g.piece = At(d, 60);
    g.shelfDays = Le(d, 62, 2);
    g.textBlock = Le(d, 66, 2);
    // Block 0 means no text. Any other must have been written first, and again after a clear,
    // since that empties m_texts; the goods are stored either way.
    if (g.textBlock && !m_texts.count(g.textBlock)) Violation("goods record names a text block not written");
    m_goods[Le(d, 0, 4)] = g;
}

void MettlerSim::StoreText(const std::string& d) {
    if (d.size() != 202) {
        Violation("text block not 202 bytes");
        return;
    }
    std::string text = d.substr(2);
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    std::vector<std::string> lines;
    size_t at = 0;
    // Leaving after the push keeps the last line, which has no LF of its own: five LFs make six
    // lines, and an empty text makes one empty line.
    for (;;) {
        const size_t lf = text.find('\n', at);
        lines.push_back(Cp866ToCp1251(text.substr(at, lf == std::string::npos ? std::string::npos : lf - at)));
        if (lf == std::string::npos) break;
        at = lf + 1;
    }
    if (lines.size() != 6) Violation("text block not six lines");
    m_texts[Le(d, 0, 2)] = lines;
}

}  // namespace sim
