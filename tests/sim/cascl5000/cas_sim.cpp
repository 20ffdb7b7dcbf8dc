/*
 * Plays the scale's side of a request-reply line. Incoming bytes pile up in m_rx until OnBytes can
 * cut out a whole checked frame, Handle records it and has Respond read or change the stored
 * goods, barcodes, shop and label format, and the reply goes out as a frame built by Frame. One
 * lock, m_state, covers that stored state, so the test's getters and setters can be called while
 * the line is running. Violations found under the lock wait in m_found and are reported after it
 * is released; a request that caused one is left unanswered.
 */
#include "tests/sim/cascl5000/cas_sim.h"

#include "tests/sim/harness/wire_fields.h"

#include <cstdio>

namespace sim {
namespace {

// The width is cut at the end of the string and an empty range counts as zero, so callers check
// the length before they rely on this.
bool AllZero(const std::string& s, size_t at, size_t width) {
    return s.substr(at, width).find_first_not_of('\0') == std::string::npos;
}

// The four zero bytes are the frame's data, so "done" is 17 bytes long. A refusal has its code as
// a fifth data byte and is 18.
std::string Done(char kind) { return CasCL5000Sim::Frame('G', kind, std::string(4, '\0')); }
std::string Refused(char kind, uint8_t code) {
    return CasCL5000Sim::Frame('N', kind, std::string(4, '\0') + char(code));
}

}  // namespace

// Start is called in the constructor body, when the members that OnBytes uses already exist.
CasCL5000Sim::CasCL5000Sim(PtyPair& pty) : DeviceEndpoint(pty) { Start(); }
CasCL5000Sim::CasCL5000Sim() : DeviceEndpoint(Kind::Tcp) { Start(); }
// Stop belongs here and not in the base destructor: by then m_rx, the tables and the OnBytes
// override would be gone.
CasCL5000Sim::~CasCL5000Sim() { Stop(); }

// The sum runs from the first reserved byte to the second ':' and leaves out the two letters. Four
// zero data bytes give 0x2C + 0x04 + 0x3A + 0x3A = 0xA4, for 'G' and 'N' alike.
std::string CasCL5000Sim::Frame(char operation, char kind, const std::string& data) {
    std::string f{operation, kind, 0, 0, 0, 0, ','};
    f.push_back(char(data.size() & 0xFF));
    f.push_back(char(data.size() >> 8));
    f += ':' + data + ':';
    uint8_t sum = 0;
    for (size_t i = 2; i < f.size(); ++i) sum = uint8_t(sum + uint8_t(f[i]));
    f.push_back(char(sum));
    f.push_back('\r');
    return f;
}

void CasCL5000Sim::OnBytes(const std::string& bytes) {
    m_rx += bytes;
    // Ten bytes reach up to the first ':', enough to check the head and read the length before the
    // data has come.
    while (m_rx.size() >= 10) {
        const size_t n = Le(m_rx, 7, 2);
        if (m_rx[6] != ',' || m_rx[9] != ':' || n > 512) {
            Violation("malformed frame head");
            // No byte marks the start of a frame, so after a bad head there is nothing to find the
            // next one by and the whole buffer goes.
            m_rx.clear();
            return;
        }
        // The rest of the frame is still on its way; m_rx keeps the part for the next call.
        if (m_rx.size() < n + 13) return;
        std::string frame = m_rx.substr(0, n + 13);
        m_rx.erase(0, n + 13);
        uint8_t sum = 0;
        for (size_t i = 2; i < 11 + n; ++i) sum = uint8_t(sum + uint8_t(frame[i]));
        if (frame[10 + n] != ':' || frame[12 + n] != '\r' || uint8_t(frame[11 + n]) != sum) {
            Violation("bad frame tail or checksum");
            // The head gave a believable length, so only this frame is dropped and the loop goes
            // on with the bytes behind it.
            continue;
        }
        // This is only recorded; the frame is still handled and answered, unlike one that puts
        // something in m_found.
        if (!AllZero(frame, 2, 4)) Violation("reserved bytes 2-5 not zero");
        Handle(frame);
    }
}

void CasCL5000Sim::Handle(const std::string& frame) {
    const char operation = frame[0], kind = frame[1];
    // 13 is the 10 bytes of head plus the closing ':', the sum and the CR.
    const std::string data = frame.substr(10, frame.size() - 13);
    std::string answer;
    std::vector<std::string> found;
    {
        std::lock_guard lock(m_state);
        m_requests.push_back(std::string{operation, kind} + data);
        answer = Respond(operation, kind, data);
        found.swap(m_found);
    }
    for (const std::string& f : found) Violation(f);
    // What breaks the protocol gets no answer.
    if (!found.empty()) return;
    // The function spoils a frame by inverting its sum, the byte before the CR; an inverted byte
    // differs from the original whatever its value.
    Answer(answer, [](std::string& f) { f[f.size() - 2] = char(~uint8_t(f[f.size() - 2])); });
}

// Runs under m_state with a record Respond has already checked: 6 bytes empty the table, 147 or
// 447 are one goods record.
std::string CasCL5000Sim::StoreGoods(const std::string& d) {
    if (d.size() == 6) {
        m_goods.clear();
        return Done('L');
    }
    CasGoods g;
    g.recordSize = d.size();
    g.number = Le(d, 2, 4);
    g.kind = uint8_t(d[6]);
    g.name1 = FieldText(d, 7, 40);
    g.name2 = FieldText(d, 47, 40);
    g.code = Le(d, 105, 4);
    g.price = Le(d, 113, 4);
    g.kind2 = uint16_t(Le(d, 126, 2));
    g.shelfLife = Le(d, 135, 4);
    if (d.size() == 447) g.extra = FieldText(d, 147, 300);
    // A full table still takes a record whose number it has. With a capacity of 2 and goods 1 and
    // 2 stored, 2 can be rewritten but 3 gets 89.
    if (m_goods.size() >= m_capacity && !m_goods.count(g.number)) return Refused('L', 89);
    m_goods[g.number] = g;
    return Done('L');
}

// Called with m_state held. A refusal returned together with an entry in m_found is not sent;
// refusals without one, such as 98 and 99, do reach the server.
std::string CasCL5000Sim::Respond(char operation, char kind, const std::string& d) {
    const std::string request{operation, kind};
    if (request == "WL") {
        if (d.size() == 6 && !AllZero(d, 0, 6)) {
            m_found.push_back("goods clear with non-zero fields");
            return Refused('L', 97);
        }
        if (d.size() != 6 && d.size() != 147 && d.size() != 447) {
            m_found.push_back("goods record of " + std::to_string(d.size()) + " bytes");
            return Refused('L', 97);
        }
        // The zero ranges are the gaps between the fields StoreGoods reads: 87-104, 109-112,
        // 117-125, 128-134 and 139-146. Moving a field there means moving its gap here.
        if (d.size() >= 147 && (Le(d, 0, 2) != 1 || !AllZero(d, 87, 18) || !AllZero(d, 109, 4) ||
                                !AllZero(d, 117, 9) || !AllZero(d, 128, 7) || !AllZero(d, 139, 8))) {
            m_found.push_back("goods record with non-zero reserved fields");
            return Refused('L', 97);
        }
        return StoreGoods(d);
    }
    if (request == "RP" && d.size() == 4) {
        if (Le(d, 0, 4) != 726) return Refused('P', 98);
        std::string data = d;
        AppendLe(data, m_labelFormat, 4);
        return Frame('W', 'P', data);
    }
    if (request == "WP" && d.size() == 8) {
        if (Le(d, 0, 4) != 726) return Refused('P', 98);
        m_labelFormat = Le(d, 4, 4);
        return Done('P');
    }
    if (request == "RB" && d.size() == 4) {
        auto it = m_barcodes.find(Le(d, 0, 4));
        if (it == m_barcodes.end()) return Refused('B', 99);
        // The data is 4 + 1 + 31 = 36 bytes, the same layout a "WB" write brings.
        return Frame('W', 'B', d + char(it->second.format) + Padded(it->second.text, 31));
    }
    if (request == "WB" && (d.size() == 4 || d.size() == 36)) {
        if (d.size() == 4) {
            m_barcodes.erase(Le(d, 0, 4));
        } else {
            // The last of the 31 text bytes must be zero, which leaves 30 for the text.
            if (d[35] != '\0') {
                m_found.push_back("barcode text without its zero byte");
                return Refused('B', 97);
            }
            m_barcodes[Le(d, 0, 4)] = CasBarcode{uint8_t(d[4]), FieldText(d, 5, 31)};
        }
        return Done('B');
    }
    if (request == "RS" && d.size() == 4) {
        // A shop that was cleared or not yet set is refused just like a record number other than
        // 1.
        if (!m_shop || Le(d, 0, 4) != 1) return Refused('S', 99);
        return Frame('W', 'S', d + Padded(m_shop->name, 26) + Padded(m_shop->phone, 20) + Padded(m_shop->address, 80));
    }
    if (request == "WS" && (d.size() == 4 || d.size() == 130)) {
        if (d.size() == 4)
            m_shop.reset();
        else
            m_shop = CasShop{FieldText(d, 4, 26), FieldText(d, 30, 20), FieldText(d, 50, 80)};
        return Done('S');
    }
    if (request == "RV" && d.empty()) {
        std::string data(16, '\0');
        // Low byte first: model 5000 is 0x1388 and goes as 0x88, 0x13.
        data[1] = char(m_model & 0xFF);
        data[2] = char(m_model >> 8);
        return Frame('W', 'V', data);
    }
    // A known request of the wrong length ends here too, since each test above asks for both the
    // letters and the size.
    m_found.push_back("unknown request " + request + " with " + std::to_string(d.size()) + " bytes");
    return Refused(kind, 95);
}

std::map<uint32_t, CasGoods> CasCL5000Sim::Goods() const {
    std::lock_guard lock(m_state);
    return m_goods;
}

uint32_t CasCL5000Sim::LabelFormat() const {
    std::lock_guard lock(m_state);
    return m_labelFormat;
}

void CasCL5000Sim::SetLabelFormat(uint32_t value) {
    std::lock_guard lock(m_state);
    m_labelFormat = value;
}

std::optional<CasBarcode> CasCL5000Sim::Barcode(uint32_t record) const {
    std::lock_guard lock(m_state);
    auto it = m_barcodes.find(record);
    if (it == m_barcodes.end()) return std::nullopt;
    return it->second;
}

// No value removes the record, and a later "RB" for it is refused with 99.
void CasCL5000Sim::SetBarcode(uint32_t record, std::optional<CasBarcode> value) {
    std::lock_guard lock(m_state);
    if (value)
        m_barcodes[record] = *value;
    else
        m_barcodes.erase(record);
}

std::optional<CasShop> CasCL5000Sim::Shop() const {
    std::lock_guard lock(m_state);
    return m_shop;
}

void CasCL5000Sim::SetShop(std::optional<CasShop> value) {
    std::lock_guard lock(m_state);
    m_shop = std::move(value);
}

void CasCL5000Sim::SetModel(uint16_t model) {
    std::lock_guard lock(m_state);
    m_model = model;
}

// A lower capacity removes nothing already stored; it only stops new numbers.
void CasCL5000Sim::SetGoodsCapacity(size_t capacity) {
    std::lock_guard lock(m_state);
    m_capacity = capacity;
}

std::vector<std::string> CasCL5000Sim::Requests() const {
    std::lock_guard lock(m_state);
    return m_requests;
}

size_t CasCL5000Sim::RequestCount() const {
    std::lock_guard lock(m_state);
    return m_requests.size();
}

}  // namespace sim
