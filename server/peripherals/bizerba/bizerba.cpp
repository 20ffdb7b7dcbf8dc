/*
 * Builds the text records a Bizerba scale takes, collects its answer from TCP chunks and runs one
 * request at a time to a result code. The Write calls turn values into a record and pass it to
 * Execute, which connects if needed, sends and waits; meanwhile OnReceive feeds CBizerbaAnswer and
 * OnClose reports a lost link. The answer, the result and the byte count are shared between them
 * under the gate's lock, so Execute lets go of it while it sends. Texts are cut by bytes here, so
 * they must already be UTF-8.
 */
#include "server/peripherals/bizerba/bizerba.h"

#include <cstdlib>

#include "common/format.h"
#include "common/timeouts.h"

using namespace std::chrono_literals;

namespace {

const std::string kEsc(1, kBizerbaEsc);
const std::string kQuit = kEsc + "QUIT";
const std::string kBlock = kEsc + "BLK";
const std::string kErrorField = kEsc + "ETEX";
constexpr size_t kQuitWindow = 1024;
constexpr size_t kBlockWindow = 10;
// Fifteen digits fit a long long with room to spare, so strtoll in Result cannot overflow before
// the 32-bit range is checked.
constexpr size_t kMaxResultDigits = 15;

// The record's name and its two fixed fields; fields follow, then the end.
std::string Head(const char* name) { return std::string(name) + kEsc + "S00" + kEsc + "WALO0" + kEsc; }
void Field(std::string& r, const std::string& field) { r += field + kEsc; }
std::string End(std::string r) { return r + "BLK " + kEsc; }

}  // namespace

std::string CutUtf8(std::string_view utf8, size_t n) {
    if (utf8.size() <= n) return std::string(utf8);
    // Steps back from the cut while the first byte left out is a continuation byte. With n = 3 and
    // the bytes D0 B0 D0 B1, byte 3 is B1, so end moves to 2 and one whole letter stays.
    size_t end = n;
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    return std::string(utf8.substr(0, end));
}

std::string BizerbaPluRecord(const BizerbaPlu& p) {
    std::string r = Head("PLST  ");
    Field(r, Format("PNUM%d", p.number));
    Field(r, Format("GPR1%lld", static_cast<long long>(p.price)));
    Field(r, "WGNU1");
    Field(r, "TARA0");
    if (p.shelfDays != 0) Field(r, Format("HBA1%d", p.shelfDays));
    // Both forms give 12 digits after "ECO10": prefix 21 and code 123 become 21 000123 0000 with
    // format 1 and 21 00123 00000 otherwise. The precision only pads, so a code with more digits
    // would lengthen the field; the caller has to bound it.
    Field(r, p.format == 1 ? Format("ECO10%.2u%.6lld0000", unsigned(p.prefix), static_cast<long long>(p.code))
                           : Format("ECO10%.2u%.5lld00000", unsigned(p.prefix), static_cast<long long>(p.code)));
    Field(r, Format("ALT1%d", p.textNumber));
    for (const char* f : {"ALT20", "ALT30", "ALT40", "PREU0"}) Field(r, f);
    Field(r, Format("KLAR%d", p.piece ? 3 : 0));
    if (p.piece) {
        Field(r, "STPA1");
        Field(r, Format("GPRR%d", p.pricePerPiece ? 1 : 0));
        Field(r, "STZW1");
    }
    Field(r, "KLGE0");
    Field(r, "PLTE" + CutUtf8(p.name, kBizerbaNameBytes));
    return End(r);
}

std::string BizerbaTextRecord(int number, std::string_view utf8) {
    std::string r = Head("ATST  ");
    Field(r, Format("ATNU%d", number));
    Field(r, "ATTE" + CutUtf8(utf8, kBizerbaTextBytes));
    return End(r);
}

// Chooses the template by goods kind and format. Like BizerbaPluRecord it takes any format but 1
// as the five-digit one; the two tests must stay alike, or the goods' codes and the scale's layout
// would disagree.
std::string BizerbaCodeFormatRecord(unsigned codeNumber, uint8_t prefix, bool piece, int format) {
    static const char* const kTemplates[2][2] = {
        {"0001{300001000200000000}0002{%.2u}0005{0034}0003{00140000}",
         "0001{300001000200000000}0002{%.2u}0005{0033}0003{00150000}"},
        {"0001{300001000200000000}0002{%.2u}0005{0034}0014{0014}",
         "0001{300001000200000000}0002{%.2u}0005{0033}0014{0015}"},
    };
    std::string r = Head("COST  ");
    Field(r, Format("COSN%u", codeNumber));
    Field(r, "CVAK1");
    Field(r, "COVO" + Format(kTemplates[piece ? 1 : 0][format == 1 ? 1 : 0], unsigned(prefix)));
    return End(r);
}

std::string BizerbaShopRecord(std::string_view utf8) {
    std::string r = Head("KFST  ");
    Field(r, "KFNU1");
    Field(r, "KFTE" + CutUtf8(utf8, kBizerbaNameBytes));
    return End(r);
}

// ---- the answer -------------------------------------------------------------------------------

void CBizerbaAnswer::Clear() {
    m_text.clear();
    m_quit = std::string::npos;
    m_complete = false;
}

// Refuses a chunk that would take the text past the limit and leaves the text as it was; OnReceive
// turns that into kBizerbaNoMemory.
bool CBizerbaAnswer::Append(std::string_view chunk) {
    if (m_text.size() + chunk.size() > kBizerbaMaxAnswer) return false;
    m_text.append(chunk);
    // The search covers the end of the whole text, not just the new chunk, so a QUIT tag split
    // between two chunks is still found, while a long answer is not scanned from its start each
    // time.
    const size_t from = m_text.size() > kQuitWindow ? m_text.size() - kQuitWindow : 0;
    const size_t quit = m_text.find(kQuit, from);
    if (quit != std::string::npos) {
        m_quit = quit;
        // BLK counts only near the end and only once QUIT is found, so a block mark earlier in the
        // answer does not complete it.
        const size_t tail = m_text.size() > kBlockWindow ? m_text.size() - kBlockWindow : 0;
        if (m_text.find(kBlock, tail) != std::string::npos) m_complete = true;
    }
    return true;
}

// Reads what stands between the QUIT tag and the next ESC, or the end of the text. "-12" has two
// digits after its sign and gives -12; an empty value, a lone sign or a space gives false and
// leaves code untouched.
bool CBizerbaAnswer::Result(int& code) const {
    if (m_quit == std::string::npos) return false;
    const size_t start = m_quit + kQuit.size();
    const size_t end = m_text.find(kBizerbaEsc, start);
    const std::string value = m_text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A number the scale could mean: digits with an optional sign, nothing else.
    size_t digits = value.size() - ((!value.empty() && (value[0] == '-' || value[0] == '+')) ? 1 : 0);
    if (digits == 0 || digits > kMaxResultDigits ||
        value.find_first_not_of("0123456789", value.size() - digits) != std::string::npos)
        return false;
    const long long v = std::strtoll(value.c_str(), nullptr, 10);
    if (v < INT32_MIN || v > INT32_MAX) return false;
    code = int(v);
    return true;
}

bool CBizerbaAnswer::ErrorText(std::string& text) const {
    if (m_quit == std::string::npos) return false;
    // Searching from QUIT onward passes over an ETEX field that stands earlier in the text.
    const size_t field = m_text.find(kErrorField, m_quit);
    if (field == std::string::npos) return false;
    const size_t start = field + kErrorField.size();
    const size_t end = m_text.find(kBizerbaEsc, start);
    text = m_text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

// ---- the link ---------------------------------------------------------------------------------

CBizerba::~CBizerba() { Destroy(); }

bool CBizerba::Open() { return Create(kModeTcp | kModeIcmp); }

void CBizerba::OnReceive(const char* data, size_t length) {
    auto lock = m_gate.Hold();
    // Bytes while no exchange waits answer nothing of ours.
    if (!m_gate.Accepting(lock)) return;
    if (!m_answer.Append(std::string_view(data, length))) m_result = kBizerbaNoMemory;
    // Counted even when the chunk completes nothing: the change is what tells Execute's wait that
    // the scale is still sending.
    m_received += length;
    m_gate.Notify(lock);
}

void CBizerba::OnClose(int index) {
    CClientSocket::OnClose(index);
    auto lock = m_gate.Hold();
    if (!m_gate.Accepting(lock)) return;
    // Ends a waiting Execute at once instead of letting it run to its timeout.
    m_result = kBizerbaLinkLost;
    m_gate.Notify(lock);
}

int CBizerba::Execute(const std::string& record) {
    // An open connection is reused, so the records of one load share it; otherwise the ping comes
    // first, and a scale that does not respond to it is not dialled.
    if (state != kConnected && (!Ping() || !Connect())) return kBizerbaNoAnswer;
    auto lock = m_gate.Hold();
    if (!m_gate.Begin(lock)) return kBizerbaBusy;
    // Cleared before the send, because the answer may start to arrive before Send returns;
    // clearing later could wipe its first bytes.
    m_result = 0;
    m_received = 0;
    m_answer.Clear();
    lock.unlock();
    const bool sent = Send(record.data(), record.size());
    lock.lock();
    if (!sent) {
        m_gate.End(lock, false);
        return kBizerbaSendFailed;
    }
    // Every chunk of the answer gives the scale its full time again.
    const auto limit = Timeout("bizerba.answer", 3000ms);
    bool timedOut = false;
    while (m_result == 0 && !m_answer.Complete()) {
        // Taken under the lock before each wait, so any later chunk makes the count differ. With a
        // 3000 ms limit, three chunks 2 seconds apart are still accepted, though they take 6
        // seconds together.
        const size_t before = m_received;
        if (!m_gate.Wait(lock, limit, [&] { return m_result != 0 || m_answer.Complete() || m_received != before; })) {
            m_result = kBizerbaTimeout;
            timedOut = true;
        }
    }
    m_gate.End(lock, timedOut);
    int result = m_result;
    if (result == 0) {
        // Result overwrites result with the scale's own number, so 0 is success and another value
        // is its error code. A complete answer whose QUIT holds no number is reported as a lost
        // link.
        if (!m_answer.Complete() || !m_answer.Result(result)) result = kBizerbaLinkLost;
    }
    lock.unlock();
    // What the scale still sends for a request it took too long over must not meet the next one.
    if (timedOut) Disconnect();
    return result;
}

CBizerbaAnswer CBizerba::LastAnswer() {
    auto lock = m_gate.Hold();
    // A copy made under the lock, so the caller can search it while the socket's thread goes on.
    return m_answer;
}
