/*
 * Plays a scale that stores the goods, shop name, captions and label layout sent to it, so that a
 * test can compare them. OnBytes collects bytes and cuts off whole requests; Handle records each
 * one, stores its content or builds the reply to a read, and answers after letting go of m_state.
 * The goods, shop and caption records are taken apart strictly by position and kept when all of it
 * fits. Their texts are CP866 in the frames and CP1251 in the stored state; the layout and the
 * requests are kept as raw bytes.
 */
#include "tests/sim/digism300/digi_sim.h"

#include <utility>

#include "common/text.h"

namespace sim {
namespace {

uint8_t At(const std::string& s, size_t i) { return uint8_t(s[i]); }

// Two digits a byte, high half first: 12 34 gives "1234". A half above 9 gives a character that is
// no digit, which IsBcd can tell.
std::string Bcd(const std::string& s, size_t at, size_t width) {
    std::string digits;
    for (size_t i = at; i < at + width; ++i) {
        digits.push_back(char('0' + (At(s, i) >> 4)));
        digits.push_back(char('0' + (At(s, i) & 0x0F)));
    }
    return digits;
}

bool IsBcd(const std::string& s, size_t at, size_t width) {
    for (size_t i = at; i < at + width; ++i)
        if ((At(s, i) >> 4) > 9 || (At(s, i) & 0x0F) > 9) return false;
    return true;
}

std::string Text(const std::string& oem) { return Cp866ToCp1251(oem); }
std::string Oem(const std::string& text) { return Cp1251ToCp866(text); }

// Walks the text runs of a record: [attribute][length][text] and a separator.
class Runs {
public:
    Runs(const std::string& frame, size_t at) : m_f(frame), m_at(at) {}
    // Moves on only when attribute, length and text all fit; otherwise position and text stay as
    // they were. 07 02 'A' 'B' yields "AB" and moves four bytes. A length of 0 is a valid empty
    // text.
    bool Take(uint8_t attribute, size_t width, std::string& text) {
        if (m_at + 2 > m_f.size() || At(m_f, m_at) != attribute) return false;
        const size_t n = At(m_f, m_at + 1);
        if (n > width || m_at + 2 + n > m_f.size()) return false;
        text = Text(m_f.substr(m_at + 2, n));
        m_at += 2 + n;
        return true;
    }
    bool Expect(uint8_t byte) {
        if (m_at >= m_f.size() || At(m_f, m_at) != byte) return false;
        ++m_at;
        return true;
    }
    size_t Position() const { return m_at; }

private:
    const std::string& m_f;
    size_t m_at;
};

}  // namespace

DigiSim::DigiSim(int octet)
    : DeviceEndpoint(Kind::Tcp, ("127.0.0." + std::to_string(octet)).c_str(), 2000 + octet) {
    Start();
}

DigiSim::~DigiSim() { Stop(); }

std::map<uint32_t, DigiGoods> DigiSim::Goods() const {
    std::lock_guard lock(m_state);
    return m_goods;
}
std::string DigiSim::Shop1() const {
    std::lock_guard lock(m_state);
    return m_shop1;
}
std::string DigiSim::Shop2() const {
    std::lock_guard lock(m_state);
    return m_shop2;
}
void DigiSim::SetShop(const std::string& line1, const std::string& line2) {
    std::lock_guard lock(m_state);
    m_shop1 = line1;
    m_shop2 = line2;
}
std::map<uint32_t, std::string> DigiSim::Captions() const {
    std::lock_guard lock(m_state);
    return m_captions;
}
std::string DigiSim::Layout() const {
    std::lock_guard lock(m_state);
    return m_layout;
}
void DigiSim::SetGoodsCapacity(size_t capacity) {
    std::lock_guard lock(m_state);
    m_capacity = capacity;
}
std::vector<std::string> DigiSim::Requests() const {
    std::lock_guard lock(m_state);
    return m_requests;
}
size_t DigiSim::RequestCount() const {
    std::lock_guard lock(m_state);
    return m_requests.size();
}

void DigiSim::OnBytes(const std::string& bytes) {
    m_rx += bytes;
    // Six bytes are a whole read request (command, table, four of record number) and the least a
    // request can have.
    while (m_rx.size() >= 6) {
        const uint8_t command = At(m_rx, 0);
        size_t size = 6;
        if (command == 0xF1) {
            if (m_rx.size() < 8) return;
            // The length, high byte first, leaves out the first two bytes: 04 5E is 1118, so the
            // request has 1120.
            size = size_t(At(m_rx, 6) << 8 | At(m_rx, 7)) + 2;
            if (size < 8) {
                Violation("write request shorter than its head");
                m_rx.clear();
                return;
            }
        } else if (command != 0xF0) {
            Violation("unknown command byte");
            m_rx.clear();
            return;
        }
        if (m_rx.size() < size) return;
        const std::string frame = m_rx.substr(0, size);
        m_rx.erase(0, size);
        Handle(frame);
    }
}

void DigiSim::AnswerNextWith(std::string bytes) {
    std::lock_guard lock(m_state);
    m_nextAnswer = std::move(bytes);
}

void DigiSim::Handle(const std::string& frame) {
    // The acknowledgement, kept unless a step below replaces it. A malformed record is reported as
    // a violation but does not change it.
    std::string answer(1, char(0x06));
    {
        std::lock_guard lock(m_state);
        m_requests.push_back(frame);
        if (!IsBcd(frame, 2, 4)) Violation("record number not BCD");
        const uint32_t record = uint32_t(std::stoul(Bcd(frame, 2, 4)));
        const uint8_t table = At(frame, 1);
        if (At(frame, 0) == 0xF0) {
            if (table != 0x3D || record != 1) {
                answer.assign(1, char(0xE2));
            } else {
                const std::string l1 = Oem(m_shop1), l2 = Oem(m_shop2);
                // Bytes 6 and 7 are filled in once the size is known. Lines "AB" and "C" make 17
                // bytes, so they get 00 0F.
                std::string r{0x00, 0x3D, 0x00, 0x00, 0x00, 0x01, 0, 0, 0x03, char(l1.size())};
                r += l1;
                r += {0x0D, 0x02, char(l2.size())};
                r += l2;
                r.push_back(0x0C);
                r[6] = char((r.size() - 2) >> 8);
                r[7] = char((r.size() - 2) & 0xFF);
                answer = r;
            }
        } else if (table == 0x25) {
            // A full table refuses new record numbers but still lets a stored one be replaced.
            if (m_goods.size() >= m_capacity && !m_goods.count(record))
                answer.assign(1, char(0xE3));
            else
                StoreGoods(frame);
        } else if (table == 0x3D) {
            if (record != 1) Violation("shop name record other than 1");
            StoreShop(frame);
        } else if (table == 0x38) {
            if (record < 1 || record > 3) Violation("caption record outside 1-3");
            StoreCaption(record, frame);
        } else if (table == 0x34) {
            if (record != 1 || frame.size() != 1120) Violation("label layout not record 1 of 1120 bytes");
            m_layout = frame;
        } else {
            Violation("write to an unknown table");
            answer.assign(1, char(0xE2));
        }
        // The test's answer serves one request and is then cleared; what the request stored stays.
        if (!m_nextAnswer.empty()) answer = std::exchange(m_nextAnswer, std::string());
    }
    // Called without m_state, so getters need not wait for it. The function passed in damages an
    // answer: a single byte becomes 15, a longer one gets a wrong length.
    Answer(answer, [](std::string& a) {
        if (a.size() == 1)
            a[0] = 0x15;
        else
            a[7] = char(At(a, 7) + 1);  // claims one byte more than comes
    });
}

void DigiSim::StoreGoods(const std::string& f) {
    DigiGoods g;
    g.recordSize = f.size();
    const std::string fixed{0x18, 0x00, 0x0D, char(0xA0), 0x04};
    // The size test comes first because the others read fixed positions, up to byte 28 where the
    // first text starts.
    if (f.size() < 30 || f.substr(8, 5) != fixed || At(f, 17) != 0x11 || (At(f, 18) != 4 && At(f, 18) != 5) ||
        f.substr(23, 3) != std::string(3, '\0') || At(f, 28) != 0x07 || !IsBcd(f, 13, 4) || !IsBcd(f, 19, 7)) {
        Violation("goods record head malformed");
        return;
    }
    g.price = Bcd(f, 13, 4);
    g.formatByte = At(f, 18);
    g.prefix = Bcd(f, 19, 1);
    g.itemCode = Bcd(f, 20, 3);
    g.shelfDays = Bcd(f, 26, 2);
    Runs runs(f, 28);
    bool ok = runs.Take(0x07, 27, g.name1) && runs.Expect(0x0D) && runs.Take(0x07, 27, g.name2) && runs.Expect(0x0C);
    for (int i = 0; ok && i < 12; ++i) {
        std::string line;
        ok = runs.Take(0x03, 51, line) && runs.Expect(i == 11 ? 0x0C : 0x0D);
        g.messages.push_back(line);
    }
    ok = ok && runs.Expect(0x00) && runs.Position() == f.size();
    if (!ok) {
        Violation("goods record texts malformed");
        return;
    }
    while (!g.messages.empty() && g.messages.back().empty()) g.messages.pop_back();
    // Reached only when all the texts fit, so a malformed record leaves earlier goods of that
    // number in place.
    m_goods[uint32_t(std::stoul(Bcd(f, 2, 4)))] = g;
}

void DigiSim::StoreShop(const std::string& f) {
    Runs runs(f, 10);
    std::string l1, l2;
    // substr(8, 2) cannot throw, because OnBytes lets no write under 8 bytes through.
    if (f.substr(8, 2) != std::string(2, '\0') || !runs.Take(0x03, 54, l1) || !runs.Expect(0x0D) ||
        !runs.Take(0x02, 54, l2) || !runs.Expect(0x0C) || runs.Position() != f.size()) {
        Violation("shop name record malformed");
        return;
    }
    m_shop1 = l1;
    m_shop2 = l2;
}

// Built like the shop name record but with a single text, attribute 04, of at most 20 bytes.
void DigiSim::StoreCaption(uint32_t record, const std::string& f) {
    Runs runs(f, 10);
    std::string text;
    if (f.substr(8, 2) != std::string(2, '\0') || !runs.Take(0x04, 20, text) || !runs.Expect(0x0C) ||
        runs.Position() != f.size()) {
        Violation("caption record malformed");
        return;
    }
    m_captions[record] = text;
}

}  // namespace sim
