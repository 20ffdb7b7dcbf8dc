/*
 * Answers label-scale requests that arrive as UDP datagrams and keeps what they leave behind for a
 * test to inspect. OnBytes hands each datagram to Handle, which checks it, updates the session
 * flag, the goods map and the request log, and returns the answer; an empty string means no reply.
 * A text block must follow the goods record it belongs to. The m_state mutex guards this state, so
 * a test can read and set it while datagrams come in.
 */
#include "tests/sim/aclas/aclas_sim.h"

namespace sim {
namespace {

uint8_t At(const std::string& s, size_t i) { return uint8_t(s[i]); }

// Reads packed decimal, two digits a byte with the high digit first: bytes 12 34 56 (hex) give
// 123456. A half-byte above 9 fails and leaves value partly built. The caller checks the length
// first, as At does no bounds check.
bool Bcd(const std::string& s, size_t at, size_t width, uint64_t& value) {
    value = 0;
    for (size_t i = at; i < at + width; ++i) {
        if ((At(s, i) >> 4) > 9 || (At(s, i) & 0x0F) > 9) return false;
        value = value * 100 + (At(s, i) >> 4) * 10 + (At(s, i) & 0x0F);
    }
    return true;
}

}  // namespace

AclasSim::AclasSim(int octet)
    : DeviceEndpoint(Kind::Udp, ("127.0.0." + std::to_string(octet)).c_str(), 5001), m_octet(octet) {
    Start();
}
// Stops here because OnBytes uses members of this class, which are gone by the time the base
// destructor runs.
AclasSim::~AclasSim() { Stop(); }

std::map<uint32_t, AclasGoods> AclasSim::Goods() const {
    std::lock_guard lock(m_state);
    return m_goods;
}
std::vector<std::string> AclasSim::Requests() const {
    std::lock_guard lock(m_state);
    return m_requests;
}
void AclasSim::SetIdent(const std::string& text) {
    std::lock_guard lock(m_state);
    m_ident = text;
}
void AclasSim::AnswerFromStranger(bool on) {
    std::lock_guard lock(m_state);
    m_stranger = on;
}

void AclasSim::OnBytes(const std::string& d) {
    std::string answer;
    bool stranger = false;
    {
        std::lock_guard lock(m_state);
        answer = Handle(d);
        stranger = m_stranger;
    }
    if (answer.empty()) return;
    if (stranger)
        SendFromStranger(answer);
    else
        Answer(answer);
}

std::string AclasSim::Handle(const std::string& d) {
    if (d.size() < 3 || d.size() > 260) {
        Violation("datagram of a wrong size");
        return {};
    }
    const uint8_t command = At(d, 0);
    const unsigned sub = At(d, 1) | unsigned(At(d, 2)) << 8;
    m_requests.push_back(std::to_string(command) + "." + std::to_string(sub));
    const std::string data = d.substr(3);
    const std::string password("\x70\x82\x95\x31", 4);
    const std::string ack(1, '\x02');
    if (command == 14 && sub == 1) {
        uint64_t v = 0;
        if (data.size() != 10 || data.substr(0, 4) != password || !Bcd(data, 4, 6, v))
            Violation("log-on malformed");
        m_loggedOn = true;
        return ack;
    }
    if (!m_loggedOn) Violation("request outside a session");
    if (command == 14 && sub == 2) {
        if (data != password) Violation("log-off malformed");
        m_loggedOn = false;
        return ack;
    }
    if (command == 14 && sub == 3) {
        if (data != "\xFF\x0F") Violation("identification request malformed");
        std::string a("\x0E\x03\x00\x00", 4);
        a += m_ident.substr(0, 6);
        a.resize(259, '\0');
        return a;
    }
    if (command == 14 && sub == 4) {
        if (data.size() != 4) Violation("range request malformed");
        // The explicit length matters: the literal starts with a zero byte and would otherwise
        // make an empty string.
        if (data == std::string("\x00\x04\xFF\x07", 4)) m_goods.clear();
        return ack;
    }
    if (command == 11 && sub == 0) {
        uint64_t npp = 0;
        if (data.size() != 64 || !Bcd(data, 36, 3, npp)) {
            Violation("goods record malformed");
            return {};
        }
        AclasGoods g;
        g.record = data;
        g.name = data.substr(0, data.find('\0') < 36 ? data.find('\0') : 36);
        m_goods[uint32_t(npp)] = g;
        return ack;
    }
    if (command == 98) {
        auto it = m_goods.find(sub);
        // The order of the tests matters: the map entry is read only once it is known to exist.
        // Bytes 50-51 of the goods record, low byte first, must repeat the sub-code, so D2 04
        // matches request 98.1234.
        if (data.size() != 256 || it == m_goods.end() || unsigned(At(it->second.record, 50) | At(it->second.record, 51) << 8) != sub) {
            Violation("text block without its goods record");
            return {};
        }
        // Line 1 at offset 7, the others where bytes 0-6 say, each after FF FF.
        std::vector<size_t> starts{7};
        for (size_t i = 0; i < 7 && At(data, i) != 0; ++i) {
            if (At(data, i) < 2 || data.substr(At(data, i) - 2, 2) != "\xFF\xFF") Violation("line offset not after FF FF");
            starts.push_back(At(data, i));
        }
        for (size_t i = 0; i < starts.size(); ++i) {
            const size_t end = i + 1 < starts.size() ? starts[i + 1] - 2 : data.find('\0', starts[i]);
            it->second.lines.push_back(data.substr(starts[i], (end == std::string::npos ? 256 : end) - starts[i]));
        }
        it->second.textBlock = data;
        return ack;
    }
    Violation("unknown request");
    return {};
}

}  // namespace sim
