/*
 * Plays a data terminal on the master side of a pty and checks what the server writes. One thread,
 * Run, reads bytes, notes the rate each was written at and passes the growing buffer to Handle,
 * which cuts off whole commands for HandleText (variants 0 and 2) or HandleFrame (variant 1).
 * Those change the goods, records and load state and reply through Answer, where the transport
 * faults are applied. A rejected command gets a violation and no reply. m_lock guards the state
 * shared with the test's thread, and the methods called from Run rely on it being held.
 */
#include "tests/sim/cipher/cipher_sim.h"

#include <termios.h>

namespace sim {

namespace {

constexpr char kCr = '\x0D';

// A check byte equal to CR would end the line early, so 0D goes out as 0E. Bits above the low
// eight are cut, so callers shift the byte they want down first.
uint8_t Mapped(unsigned v) {
    const uint8_t b = uint8_t(v & 0xFF);
    return b == 0x0D ? 0x0E : b;
}

unsigned Sum16(const std::string& s) {
    unsigned sum = 0;
    for (char c : s) sum += uint8_t(c);
    return sum & 0xFFFF;
}

// The server's summed text: the sum's high byte, then its low byte.
std::string SummedCheck(const std::string& text) {
    // The reverse order of TextCheck: a sum of 0x010D gives 01 0E here and 0E 01 there.
    const unsigned sum = Sum16(text);
    return {char(Mapped(sum >> 8)), char(Mapped(sum))};
}

// Handle ends a frame at the first 02, so a check of 02 is sent as FE; 00 is sent as FF. Command
// 13 with data "L01" gives 0D ^ 4C ^ 30 ^ 31 = 40, sent as it is.
uint8_t FrameCheck(uint8_t command, const std::string& data) {
    uint8_t x = command;
    for (char c : data) x ^= uint8_t(c);
    return x == 0 ? 0xFF : x == 2 ? 0xFE : x;
}

// Gives one part more than there are separators, empty parts included, so a field count shows
// missing and surplus fields alike.
std::vector<std::string> Split(const std::string& s, char separator) {
    std::vector<std::string> parts;
    size_t pos = 0;
    for (size_t at; (at = s.find(separator, pos)) != std::string::npos; pos = at + 1) parts.push_back(s.substr(pos, at - pos));
    parts.push_back(s.substr(pos));
    return parts;
}

// termios holds speeds as codes, so they are translated before the comparison with m_rate. A speed
// outside the list gives 0.
uint32_t Rate(speed_t speed) {
    switch (speed) {
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
    }
}

uint32_t RateOfDigit(char digit) {
    static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200};
    return digit >= '0' && digit <= '6' ? kRates[digit - '0'] : 0;
}

}  // namespace

std::string CipherSim::TextCheck(const std::string& bytes) {
    const unsigned sum = Sum16(bytes);
    return {char(Mapped(sum)), char(Mapped(sum >> 8))};
}

// The check covers the sequence character and the data, not "ISD". For '0' and "A" the sum is 30 +
// 41 = 71 hex, so the line is ISD0A, 71, 00, CR.
std::string CipherSim::RecordLine(char sequence, const std::string& data) {
    const std::string body = std::string(1, sequence) + data;
    return "ISD" + body + TextCheck(body) + kCr;
}

// Keeps a reference to the pair, which must outlive this object. The thread starts in the body,
// when all members have their values, because Run uses them at once.
CipherSim::CipherSim(PtyPair& pty, uint8_t variant, bool baudAlign, uint32_t terminalRate)
    : m_pty(pty), m_variant(variant), m_baudAlign(baudAlign), m_rate(terminalRate) {
    m_thread = std::thread([this] { Run(); });
}

CipherSim::~CipherSim() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

void CipherSim::SetSerial(const std::string& serial) {
    std::lock_guard lock(m_lock);
    m_serial = serial;
}

void CipherSim::AddRecord(const std::string& data) {
    std::lock_guard lock(m_lock);
    m_records.push_back(data);
}

void CipherSim::AddGoods(const CipherGoods& goods) {
    std::lock_guard lock(m_lock);
    m_goods.push_back(goods);
}

void CipherSim::SetFault(Fault fault, int count, std::chrono::milliseconds late) {
    std::lock_guard lock(m_lock);
    m_fault = fault;
    m_faultCount = count;
    m_late = late;
}

void CipherSim::SetTerminalRate(uint32_t rate) {
    std::lock_guard lock(m_lock);
    m_rate = rate;
}

std::vector<CipherGoods> CipherSim::Goods() const {
    std::lock_guard lock(m_lock);
    return m_goods;
}

int CipherSim::Clears() const {
    std::lock_guard lock(m_lock);
    return m_clears;
}

bool CipherSim::LoadFinished() const {
    std::lock_guard lock(m_lock);
    return m_loadFinished;
}

// Variants 0 and 2 raise this when the server confirms a record, variant 1 as soon as the record
// is answered.
size_t CipherSim::RecordsServed() const {
    std::lock_guard lock(m_lock);
    return m_served;
}

uint32_t CipherSim::TerminalRate() const {
    std::lock_guard lock(m_lock);
    return m_rate;
}

int CipherSim::Probes() const {
    std::lock_guard lock(m_lock);
    return m_probes;
}

std::vector<std::string> CipherSim::Requests() const {
    std::lock_guard lock(m_lock);
    return m_requests;
}

void CipherSim::Violation(const std::string& what) { m_violations->Report(what); }

// Prefers the rate recorded with the first byte being handled, since the server may have changed
// the speed before the bytes were read here. The current slave setting is the fallback when none
// was recorded.
bool CipherSim::RateAgrees() {
    if (m_firstRate != 0) return m_firstRate == m_rate;
    const termios t = m_pty.SlaveTermios();
    return Rate(cfgetospeed(&t)) == m_rate;
}

void CipherSim::Run() {
    std::string buffer;
    while (!m_stop) {
        if (!m_pty.Valid()) return;
        const std::string bytes = m_pty.Master().ReadSome(milliseconds(20));
        if (bytes.empty()) continue;
        // Held through the whole handling, so a test never sees half a command's changes; its
        // getters also wait while a Late answer sleeps.
        std::lock_guard lock(m_lock);
        for (const PtyPair::Run& run : m_pty.BySettings(bytes)) {
            buffer += run.bytes;
            m_byteRates.insert(m_byteRates.end(), run.bytes.size(), run.baudRate);
        }
        Handle(buffer);
    }
}

void CipherSim::Handle(std::string& buffer) {
    while (!buffer.empty()) {
        // Handling takes bytes off the front only.
        while (m_byteRates.size() > buffer.size()) m_byteRates.pop_front();
        m_firstRate = m_byteRates.empty() ? 0 : m_byteRates.front();
        const char first = buffer[0];
        // The three bytes of a rate setting are taken whatever rate they came at, and m_baudStep
        // holds the place across reads. 07 '3' 'Q' sets 19200 without an answer; a later 0F at
        // 19200 is then echoed.
        if (m_baudAlign) {
            // Alignment bytes come alone, between commands.
            if (m_baudStep == 0 && first == '\x0F') {
                buffer.erase(0, 1);
                ++m_probes;
                if (RateAgrees()) Answer("\x0F", -1);
                continue;
            }
            if (m_baudStep == 0 && first == '\x07') {
                buffer.erase(0, 1);
                m_baudStep = 1;
                continue;
            }
            if (m_baudStep == 1) {
                m_baudDigit = first;
                buffer.erase(0, 1);
                m_baudStep = 2;
                continue;
            }
            if (m_baudStep == 2) {
                buffer.erase(0, 1);
                m_baudStep = 0;
                if (first != 'Q' || RateOfDigit(m_baudDigit) == 0) {
                    Violation("bad rate setting");
                } else {
                    m_rate = RateOfDigit(m_baudDigit);
                }
                continue;
            }
            // Nothing sent at the wrong speed is kept. The entries this leaves over in m_byteRates
            // are dropped at the start of the next call.
            if (!RateAgrees()) {
                Violation("command at another rate than the terminal's");
                buffer.clear();
                return;
            }
        }
        if (m_variant == 1) {
            if (first == '\x03') {
                if (!m_awaitingAck) Violation("03 out of turn");
                m_awaitingAck = false;
                buffer.erase(0, 1);
                continue;
            }
            if (first != '\x01') {
                Violation("stray byte before a frame");
                buffer.erase(0, 1);
                continue;
            }
            const size_t end = buffer.find('\x02', 1);
            if (end == std::string::npos) return;
            const std::string frame = buffer.substr(0, end + 1);
            buffer.erase(0, end + 1);
            m_requests.push_back(frame);
            if (m_awaitingAck) {
                Violation("no 03 after the last answer");
                m_awaitingAck = false;
            }
            // 01, command, check and 02 are the least a frame can have, and data is what stands
            // between: 01 09 09 02 is command 9 with no data.
            if (frame.size() < 4) {
                Violation("short frame");
                continue;
            }
            const uint8_t command = uint8_t(frame[1]);
            const std::string data = frame.substr(2, frame.size() - 4);
            if (uint8_t(frame[frame.size() - 2]) != FrameCheck(command, data)) {
                Violation("bad frame check");
                continue;
            }
            HandleFrame(command, data);
            continue;
        }
        const size_t cr = buffer.find(kCr);
        if (cr == std::string::npos) return;
        const std::string line = buffer.substr(0, cr);
        buffer.erase(0, cr + 1);
        m_requests.push_back(line);
        HandleText(line);
    }
}

void CipherSim::HandleText(const std::string& line) {
    auto ack = [&] { Answer(std::string("ACK") + kCr, -1); };
    // Starts the record sequence at 0 again but leaves m_served alone, so a record sent and not
    // confirmed is sent once more, as number 0.
    if (m_variant == 0 && line == "PNG") {
        m_recordSequence = 0;
        m_recordOut = false;
        return ack();
    }
    if (m_variant == 0 && line == "GSN") return Answer(m_serial + kCr, -1);
    if (m_variant == 0 && line == "GRC1") return Answer(std::to_string(m_goods.size()) + kCr, -1);
    if (m_variant == 0 && line == "GDC0") return Answer(std::to_string(m_records.size() - m_served) + kCr, -1);
    if (m_variant == 0 && line == "CDB1") {
        m_goods.clear();
        ++m_clears;
        return ack();
    }
    if (line == "OVER") {
        m_loadFinished = true;
        m_loading = false;
        return ack();
    }
    if (m_variant == 2 && line == "CIPHER") {
        m_loading = true;
        return ack();
    }
    if (m_variant == 0 && line.rfind("GDF0", 0) == 0 && line.size() == 5) {
        const unsigned n = unsigned(line[4] - '0');
        // Asking for the next digit confirms the record before it. GDF00 sends the first record,
        // GDF00 again repeats it, GDF01 counts it as served and sends the second; after 9 comes 0.
        // With no record out the digit cannot move on, so after OVER the same digit gets OVER
        // again.
        if (m_recordOut && n == (m_recordSequence + 1) % 10) {
            ++m_served;
            m_recordSequence = n;
            m_recordOut = false;
        }
        if (n != m_recordSequence) return Violation("record asked out of turn: " + line);
        if (m_served >= m_records.size()) return Answer(std::string("OVER") + kCr, -1);
        m_recordOut = true;
        char sequence = char('0' + m_recordSequence);
        // The check is built over the wrong digit (2 becomes 7), so the sequence is the one thing
        // that does not fit.
        if (m_fault == Fault::WrongSequence) sequence = char('0' + (m_recordSequence + 5) % 10);
        const std::string record = RecordLine(sequence, m_records[m_served]);
        return Answer(record, int(record.size()) - 2);
    }
    // READ sends the current record without counting it, so a second READ repeats it. ACK counts
    // the one that is out and sends the next; after the last, both get OVER.
    if (m_variant == 2 && (line == "READ" || line == "ACK")) {
        if (line == "READ") {
            m_readStarted = true;
        } else if (!m_readStarted) {
            return Violation("ACK before READ");
        } else if (m_recordOut) {
            ++m_served;
            m_recordOut = false;
        }
        if (m_served >= m_records.size()) return Answer(std::string("OVER") + kCr, -1);
        m_recordOut = true;
        return Answer(m_records[m_served] + kCr, -1);
    }
    // A goods row: variant 0 "PDB" 1, sequence, fields; variant 2 the fields; both with a check.
    std::string text = line;
    if (m_variant == 0) {
        if (line.rfind("PDB", 0) != 0) return Violation("unknown command: " + line);
        text = line.substr(3);
    } else if (!m_loading) {
        return Violation("goods row outside a load: " + line);
    }
    // At least one byte of text has to stand before the two check bytes. In variant 0 the check
    // covers the '1' and the sequence digit too, but not "PDB".
    if (text.size() < 3 || text.substr(text.size() - 2) != SummedCheck(text.substr(0, text.size() - 2)))
        return Violation("bad goods row check: " + line);
    text.resize(text.size() - 2);
    CipherGoods g;
    if (m_variant == 0) {
        if (text.size() < 2 || text[0] != '1') return Violation("bad goods row: " + line);
        g.sequence = unsigned(text[1] - '0');
        text = text.substr(2);
        // The closing TAB is taken off before the split, or four fields would come out as five.
        if (text.empty() || text.back() != '\t') return Violation("goods row not ended by TAB");
        text.pop_back();
    }
    const std::vector<std::string> f = Split(text, '\t');
    if (f.size() != 4) return Violation("goods row fields: " + line);
    g.plu = f[0];
    g.name = f[1];
    g.price = f[2];
    g.quantity = f[3];
    m_goods.push_back(g);
    ack();
}

// A break leads to the violation at the end, with no answer.
void CipherSim::HandleFrame(uint8_t command, const std::string& data) {
    switch (command) {
    case 9: return AnswerFrame(command, m_serial);
    case 13:
        if (data == "L01") return AnswerFrame(command, std::to_string(m_goods.size()));
        if (data == "F01") return AnswerFrame(command, std::to_string(m_records.size() - m_served));
        break;
    case 14:
        if (data != "L01") break;
        m_goods.clear();
        ++m_clears;
        return AnswerFrame(command, "0");
    case 19:
        if (data != "1") break;
        m_loading = true;
        return AnswerFrame(command, "0");
    case 21: {
        if (!m_loading) return Violation("goods row outside a load");
        const std::vector<std::string> f = Split(data, '\v');
        if (f.size() != 4) break;
        m_goods.push_back(CipherGoods{f[0], f[1], f[2], f[3], 0});
        return AnswerFrame(command, "0");
    }
    case 23:
        if (!data.empty()) break;
        m_loading = false;
        m_loadFinished = true;
        return AnswerFrame(command, "0");
    case 24:
        if (data != "F01") break;
        m_readStarted = true;
        return AnswerFrame(command, "0");
    // The server does not confirm records by number here: asking again gives the next one. Empty
    // data says that there are no more.
    case 26:
        if (!m_readStarted || !data.empty()) break;
        if (m_served >= m_records.size()) return AnswerFrame(command, "");
        AnswerFrame(command, m_records[m_served]);
        ++m_served;
        return;
    case 27:
        if (!m_readStarted || !data.empty()) break;
        m_readStarted = false;
        return AnswerFrame(command, "");
    default:
        break;
    }
    Violation("unknown frame " + std::to_string(command) + " " + data);
}

void CipherSim::AnswerFrame(uint8_t command, const std::string& given) {
    if (m_fault == Fault::Nak) {
        m_pty.Master().Write("\x04");
        return;
    }
    // Refuse changes data of exactly "0" to "1"; other data goes out as given. The check is
    // computed afterwards, so the frame itself is valid.
    const std::string data = m_fault == Fault::Refuse && given == "0" ? "1" : given;
    std::string frame{'\x01', char(command)};
    frame += data;
    frame += char(FrameCheck(command, data));
    frame += '\x02';
    // An 03 is due for an answer that comes whole, valid and on time, so the other faults leave
    // none expected. This is set before Answer, which may reset m_fault when the count runs out.
    m_awaitingAck = m_fault == Fault::None || m_fault == Fault::Split || m_fault == Fault::Refuse;
    Answer(frame, int(frame.size()) - 2);
}

// checkAt: the index of a check byte a bad-check fault may spoil (-1: the answer has none).
void CipherSim::Answer(std::string bytes, int checkAt) {
    // Works on a copy because the last counted answer resets m_fault and must still suffer the
    // fault: with a count of 2 the first answer leaves 1, the second leaves 0 and clears it. A
    // count of 0 is not decremented, so the fault stays. BadCheck passes over answers without a
    // check byte and does not count them.
    Fault fault = m_fault;
    if (fault == Fault::BadCheck && checkAt < 0) fault = Fault::None;
    if (fault == Fault::WrongSequence || fault == Fault::Refuse) fault = Fault::None;
    if (fault != Fault::None && m_faultCount > 0 && --m_faultCount == 0) m_fault = Fault::None;
    ByteLink& link = m_pty.Master();
    switch (fault) {
    case Fault::Silence:
        return;
    case Fault::HangUp:
        m_pty.HangUp();
        return;
    case Fault::BadCheck:
        bytes[size_t(checkAt)] = char(bytes[size_t(checkAt)] ^ 0x20);
        link.Write(bytes);
        return;
    case Fault::Split:
        link.WriteSplit(bytes, 2, milliseconds(5));
        return;
    case Fault::Late:
        std::this_thread::sleep_for(m_late);
        link.Write(bytes);
        return;
    default:
        link.Write(bytes);
        return;
    }
}

}  // namespace sim
