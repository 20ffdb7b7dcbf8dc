/*
 * Plays the scale's end of the record exchange: incoming bytes are collected, cut into records,
 * split into fields, checked in strict order and answered. OnBytes does the cutting and splitting,
 * Take checks and stores one record, and Fields is the cursor Take moves along it. The receive
 * buffer, the stored records and the refusals are guarded by m_state, and the getters return
 * copies taken under it. A goods record may refer only to an extra text stored before it.
 */
#include "tests/sim/bizerba/bizerba_sim.h"

#include <cstdio>
#include <regex>

namespace sim {
namespace {

const char kEsc = '\x1B';
const std::string kEnd = std::string("BLK ") + kEsc;

std::string Ok() { return std::string("ANTW  ") + kEsc + "QUIT0" + kEsc + "BLK " + kEsc; }
std::string Refusal(int code, const std::string& text) {
    return std::string("ANTW  ") + kEsc + "QUIT" + std::to_string(code) + kEsc + "ETEX" + text + kEsc + "BLK " + kEsc;
}

// The tag must be followed by digits alone, with an optional minus: for tag PNUM the field PNUM12
// gives 12, while PNUM or PNUM1a fails. A failed match leaves value as it was.
bool Number(const std::string& field, const char* tag, long long& value) {
    static const std::regex digits("-?[0-9]+");
    const std::string t(tag);
    if (field.compare(0, t.size(), t) != 0) return false;
    const std::string rest = field.substr(t.size());
    if (!std::regex_match(rest, digits)) return false;
    value = std::stoll(rest);
    return true;
}

// The limit counts bytes, not characters, so a two-byte UTF-8 letter uses up two. Control bytes
// other than the line feed are refused.
bool Text(const std::string& field, const char* tag, size_t limit, std::string& value) {
    const std::string t(tag);
    if (field.compare(0, t.size(), t) != 0) return false;
    value = field.substr(t.size());
    for (unsigned char c : value)
        if (c < 0x20 && c != '\n') return false;
    return value.size() <= limit;
}

// Walks a record's fields in order.
class Fields {
public:
    explicit Fields(const std::vector<std::string>& f) : m_f(f) {}
    // Compares the whole field, so TARA01 does not pass for TARA0. Like Num and Txt it moves on
    // only after a match, so after a mismatch Current still gives the field that failed.
    bool Fixed(const char* text) { return m_at < m_f.size() && m_f[m_at] == text ? (++m_at, true) : false; }
    bool Num(const char* tag, long long& v) { return m_at < m_f.size() && Number(m_f[m_at], tag, v) ? (++m_at, true) : false; }
    bool Txt(const char* tag, size_t limit, std::string& v) {
        return m_at < m_f.size() && Text(m_f[m_at], tag, limit, v) ? (++m_at, true) : false;
    }
    bool Peek(const char* tag) const { return m_at < m_f.size() && m_f[m_at].rfind(tag, 0) == 0; }
    const std::string& Current() const { static const std::string none; return m_at < m_f.size() ? m_f[m_at] : none; }
    void Skip() { ++m_at; }
    bool Done() const { return m_at == m_f.size(); }

private:
    const std::vector<std::string>& m_f;
    size_t m_at = 0;
};

// The layouts differ only in the last block: 0003 with 00140000 or 00150000 when weighed, 0014
// with 0014 or 0015 for pieces.
bool Template(const std::string& covo, bool& piece) {
    static const std::regex weighed(
        R"(0001\{300001000200000000\}0002\{[0-9]{2}\}0005\{003[34]\}0003\{001[45]0000\})");
    static const std::regex pieces(R"(0001\{300001000200000000\}0002\{[0-9]{2}\}0005\{003[34]\}0014\{001[45]\})");
    if (std::regex_match(covo, weighed)) return piece = false, true;
    if (std::regex_match(covo, pieces)) return piece = true, true;
    return false;
}

}  // namespace

BizerbaSim::BizerbaSim() : DeviceEndpoint(Kind::Tcp) { Start(); }

// Stop is called here while the members and the OnBytes override still exist; in the base
// destructor both would be gone.
BizerbaSim::~BizerbaSim() { Stop(); }

std::map<int, std::vector<std::string>> BizerbaSim::Goods() const {
    std::lock_guard lock(m_state);
    return m_goods;
}

std::map<int, std::string> BizerbaSim::Texts() const {
    std::lock_guard lock(m_state);
    return m_texts;
}

std::map<unsigned, std::string> BizerbaSim::CodeFormats() const {
    std::lock_guard lock(m_state);
    return m_formats;
}

std::string BizerbaSim::ShopText() const {
    std::lock_guard lock(m_state);
    return m_shop;
}

std::vector<std::string> BizerbaSim::Records() const {
    std::lock_guard lock(m_state);
    return m_records;
}

// Stays in force for every later goods record with this number, as nothing removes an entry; a
// second call replaces the code and text.
void BizerbaSim::RefuseGoods(int number, int code, std::string text) {
    std::lock_guard lock(m_state);
    m_refusals[number] = {code, std::move(text)};
}

void BizerbaSim::OnBytes(const std::string& bytes) {
    std::vector<std::string> answers;
    {
        std::lock_guard lock(m_state);
        m_rx += bytes;
        // One call may bring several records or only a part of one; the part stays in m_rx for the
        // next bytes.
        for (size_t end = m_rx.find(kEnd); end != std::string::npos; end = m_rx.find(kEnd)) {
            const std::string record = m_rx.substr(0, end);
            m_rx.erase(0, end + kEnd.size());
            std::vector<std::string> fields;
            size_t start = 0;
            for (size_t esc = record.find(kEsc); esc != std::string::npos; esc = record.find(kEsc, start)) {
                fields.push_back(record.substr(start, esc - start));
                start = esc + 1;
            }
            if (start != record.size()) {
                Violation("field without its ESC: " + record.substr(start));
                continue;
            }
            std::string answer, why;
            if (!Take(fields, answer, why)) {
                Violation(why);
                continue;
            }
            answers.push_back(answer);
        }
    }
    for (std::string& a : answers)
        Answer(std::move(a), [](std::string& s) { s.resize(s.size() - kEnd.size()); });  // no BLK: never complete
}

// The caller must hold m_state. A refusal is a valid answer and returns true; false means a
// violation and no answer.
bool BizerbaSim::Take(const std::vector<std::string>& all, std::string& answer, std::string& why) {
    if (all.size() < 3 || all[1] != "S00" || all[2] != "WALO0") {
        why = "record head " + (all.empty() ? std::string() : all[0]);
        return false;
    }
    const std::string name = all[0];
    const std::vector<std::string> body(all.begin() + 3, all.end());
    Fields f(body);
    // Noted before the body is checked, so Records also lists refused, malformed and unknown
    // records, but not those with a bad head.
    m_records.push_back(name);
    why = "record " + name + " at field '" ;
    if (name == "PLST  ") {
        long long number = 0, price = 0, v = 0, klar = 0;
        if (!f.Num("PNUM", number) || !f.Num("GPR1", price) || !f.Fixed("WGNU1") || !f.Fixed("TARA0"))
            return why += f.Current() + "'", false;
        if (f.Peek("HBA1") && (!f.Num("HBA1", v) || v <= 0)) return why += f.Current() + "'", false;
        static const std::regex barcode("ECO10[0-9]{12}");
        if (!std::regex_match(f.Current(), barcode)) return why += f.Current() + "'", false;
        f.Skip();
        if (!f.Num("ALT1", v) || !f.Fixed("ALT20") || !f.Fixed("ALT30") || !f.Fixed("ALT40") || !f.Fixed("PREU0") ||
            !f.Num("KLAR", klar) || (klar != 0 && klar != 3))
            return why += f.Current() + "'", false;
        // v now holds the ALT1 number. 0 refers to no text; another number must already be in
        // m_texts, so its ATST record has to come first.
        if (v != 0 && !m_texts.count(int(v))) return why = "goods refer to text " + std::to_string(v) + " not sent", false;
        // KLAR3 brings three more fields. With KLAR0 they must be absent, or the KLGE0 check below
        // fails on them.
        if (klar == 3 && (!f.Fixed("STPA1") || !(f.Fixed("GPRR0") || f.Fixed("GPRR1")) || !f.Fixed("STZW1")))
            return why += f.Current() + "'", false;
        std::string text;
        if (!f.Fixed("KLGE0") || !f.Txt("PLTE", 501, text) || !f.Done()) return why += f.Current() + "'", false;
        // Looked up only after the whole layout has passed, so a malformed record is a violation
        // even when its number is to be refused. A refusal leaves goods stored earlier under that
        // number in place.
        auto refusal = m_refusals.find(int(number));
        if (refusal != m_refusals.end()) {
            answer = Refusal(refusal->second.first, refusal->second.second);
            return true;
        }
        m_goods[int(number)] = body;
    } else if (name == "ATST  ") {
        long long number = 0;
        std::string text;
        if (!f.Num("ATNU", number) || !f.Txt("ATTE", 1501, text) || !f.Done()) return why += f.Current() + "'", false;
        m_texts[int(number)] = text;
    } else if (name == "COST  ") {
        long long number = 0;
        std::string covo;
        bool piece = false;
        if (!f.Num("COSN", number) || !f.Fixed("CVAK1") || !f.Txt("COVO", 200, covo) || !Template(covo, piece) ||
            !f.Done())
            return why += f.Current() + "'", false;
        m_formats[unsigned(number)] = covo;
    } else if (name == "KFST  ") {
        std::string text;
        if (!f.Fixed("KFNU1") || !f.Txt("KFTE", 501, text) || !f.Done()) return why += f.Current() + "'", false;
        m_shop = text;
    } else {
        why = "unknown record '" + name + "'";
        return false;
    }
    answer = Ok();
    return true;
}

}  // namespace sim
