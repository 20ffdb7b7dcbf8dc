/*
 * Plays the scale's end of a byte-at-a-time exchange and keeps the goods, settings and totals that
 * a test sets or inspects. OnBytes feeds each received byte to Take, which either reads it as a
 * command or adds it to the block that the current command expects. Loading goods takes two
 * blocks: a select naming the item and sub-record, then the record itself. The accessors and Take
 * share this state under m_state.
 */
#include "tests/sim/massak/massak_sim.h"

#include "common/text.h"

namespace sim {
namespace {

// The field ends at its first zero byte; with none, find gives npos and the whole field is
// converted.
std::string Text(const std::string& field) { return Cp866ToCp1251(field.substr(0, field.find('\0'))); }

}  // namespace

// Start and Stop run in the bodies, so this class's members are already built at the start and
// still exist at the stop.
MassaSim::MassaSim(PtyPair& pty) : DeviceEndpoint(pty) { Start(); }
MassaSim::~MassaSim() { Stop(); }

std::map<uint16_t, MassaGoods> MassaSim::Goods() const {
    std::lock_guard lock(m_state);
    return m_goods;
}
void MassaSim::SetLabelFormat(char letter, uint8_t length) {
    std::lock_guard lock(m_state);
    m_letter = letter;
    m_length = length;
}
std::pair<char, uint8_t> MassaSim::LabelFormat() const {
    std::lock_guard lock(m_state);
    return {m_letter, m_length};
}
std::string MassaSim::Settings() const {
    std::lock_guard lock(m_state);
    return m_settings;
}
void MassaSim::SetSettings(const std::string& record) {
    std::lock_guard lock(m_state);
    m_settings = record;
}
void MassaSim::SetTotal(uint16_t npp, uint32_t total) {
    std::lock_guard lock(m_state);
    m_totals[npp] = total;
}
int MassaSim::LinkChecks() const {
    std::lock_guard lock(m_state);
    return m_linkChecks;
}

void MassaSim::OnBytes(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The scale takes one request at a time: what follows an answered one in the same read was
        // sent before its answer.
        if (Take(uint8_t(bytes[i])) && i + 1 < bytes.size()) {
            // The rest of the read is dropped, so it is neither answered nor taken as block data.
            Violation("a request before the answer to the last one");
            break;
        }
    }
}

bool MassaSim::Take(uint8_t byte) {
    std::string answer;
    {
        std::lock_guard lock(m_state);
        // A command byte is expected only when no block is under way and no selected record is
        // due; otherwise even 0xA5 is data.
        if (m_command == 0 && !m_recordNext) {
            switch (byte) {
            case 0xA5: ++m_linkChecks; answer = "\x77"; break;
            case 0x02: answer = {'\x02', char(m_letter - 'A'), char(m_length), '\x10'}; break;
            case 0x0B:
                answer = "\x0B" + m_settings + "\x10";
                break;
            case 0x01: m_need = 2; break;
            case 0x0A: m_need = 106; break;
            case 0x05: m_need = 3; break;
            case 0x06: m_need = 3; break;
            default: Violation("unknown command byte"); return false;
            }
            // Commands with a block get 0x77 at once and their result only after m_need more
            // bytes.
            if (m_need != 0 && answer.empty()) {
                m_command = byte;
                m_block.clear();
                answer = "\x77";
            }
        } else {
            m_block.push_back(char(byte));
            // A record's size follows from the selected sub-record: 62 bytes for 0x21, 48 for a
            // text line.
            const size_t need = m_recordNext ? (m_sub == 0x21 ? 62 : 48) : m_need;
            if (m_block.size() < need) return false;
            const std::string b = m_block;
            m_block.clear();
            answer = "\x10";
            if (m_recordNext) {
                // One select admits one record; the next byte is a command again.
                m_recordNext = false;
                MassaGoods& g = m_goods[m_selected];
                if (m_sub == 0x21) {
                    g.record = b;
                    g.name1 = Text(b.substr(13, 24));
                    g.name2 = Text(b.substr(37, 24));
                    if (b[61] != 0 || b[8] != 0 || b[9] != 0) Violation("goods record reserved bytes not zero");
                } else {
                    g.lines[m_sub] = Text(b);
                }
            } else {
                const uint8_t command = m_command;
                m_command = 0;
                m_need = 0;
                // Low byte first: 34 12 gives 0x1234.
                const uint16_t npp = uint16_t(uint8_t(b[0]) | uint8_t(b[1]) << 8);
                if (command == 0x01) {
                    if (uint8_t(b[0]) > 3) Violation("label format letter outside A-D");
                    m_letter = char('A' + b[0]);
                    m_length = uint8_t(b[1]);
                } else if (command == 0x0A) {
                    m_settings = b;
                } else if (command == 0x05) {
                    m_selected = npp;
                    m_sub = uint8_t(b[2]);
                    if (m_sub != 0x21 && (m_sub < 1 || m_sub > 12)) Violation("select of an unknown sub-record");
                    m_recordNext = true;
                } else if (command == 0x06) {
                    if (uint8_t(b[2]) != 0x20) Violation("total read without sub-record 20");
                    const uint32_t t = m_totals.count(npp) ? m_totals[npp] : 0;
                    // The total goes as three bytes, low first: 0x012345 is sent as 45 23 01.
                    answer = {'\x06', char(t & 0xFF), char(t >> 8 & 0xFF), char(t >> 16 & 0xFF), '\x10'};
                }
            }
        }
    }
    // Sent with m_state released, so the accessors are not blocked meanwhile. The callback spoils
    // only the last byte, keeping the answer's length.
    const Fault fault = Answer(answer, [](std::string& a) { a.back() = a.size() == 1 ? '\x00' : '\x11'; });
    // A sender whose answer never came whole gives its request up and starts the next one anew;
    // the scale, past its own time-out by then, waits for a command again. Decided here, not by
    // a clock, which a simulator read late would misjudge.
    if (fault != Fault::None && fault != Fault::Split) {
        std::lock_guard lock(m_state);
        // Only the conversation is reset: data already stored stays, and a repeated request
        // overwrites it.
        m_command = 0;
        m_need = 0;
        m_recordNext = false;
        m_block.clear();
    }
    // True when at least part of an answer was due to go out, which lets OnBytes judge the bytes
    // behind it.
    return fault != Fault::Silent && fault != Fault::HangUp;
}

}  // namespace sim
