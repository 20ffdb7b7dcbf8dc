/*
 * Plays the printer at the byte level. The callback given to m_loop feeds OnByte, which either
 * settles a lone control byte or gathers a frame up to ETX for OnFrame. OnFrame logs and checks
 * the frame, lets Handle change the printer state and build the data, wraps that with Answer and
 * sends it through Reply, which keeps a clean copy and applies faults. When a request is to come
 * first, m_held keeps the finished answer while m_wait tracks the control byte that is due. The
 * public setters and getters take m_lock; OnByte and what it calls do not lock it themselves.
 */
#include "tests/sim/gepard/gepard_sim.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kStx = 0x02, kEtx = 0x03, kEot = 0x04, kEnq = 0x05, kGoOn = 0x01, kBell = 0x07;

// The byte sum modulo 256 as two uppercase hex digits: "AB" gives 0x41 + 0x42 = "83". The cast to
// uint8_t keeps bytes from 0x80 up from being added as negative numbers.
std::string Check(const std::string& bytes) {
    unsigned sum = 0;
    for (char c : bytes) sum += uint8_t(c);
    char text[4];
    std::snprintf(text, sizeof text, "%02X", sum & 0xFF);
    return text;
}

// Formats at most three ints, which is why longer texts are joined from several calls. Output
// beyond 63 characters is cut.
std::string Printf(const char* format, int a, int b = 0, int c = 0) {
    char text[64];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// A zero-terminated field of a record or frame.
std::string Field(const std::string& s, size_t pos, size_t width) {
    // Without this test substr would throw for a position past the end; a short frame just yields
    // an empty field.
    if (pos >= s.size()) return {};
    std::string f = s.substr(pos, width);
    // When there is no zero byte, find gives npos and the field keeps its full width.
    return f.substr(0, f.find('\0'));
}

// The frame length of each command letter ('S' varies).
size_t LengthOf(char letter) {
    // Whole frames, STX to ETX. A command without fields takes 10 bytes: STX, letter, four
    // password bytes, a zero byte, two sum digits and ETX. 'G' adds 14 bytes of date and time,
    // hence 24. Zero marks an unknown letter.
    switch (letter) {
    case '\\': return 14;
    case 'H': case 'J': case 'T': case 'I': return 10;
    case 'G': return 24;
    case 'E': return 12;
    case '_': return 18;
    case 'R': return 16;
    case '8': return 21;
    case 'U': return 15;
    default: return 0;
    }
}

}  // namespace

// Only trailing zero bytes are cut from the text, so zeros inside it survive, unlike in
// GpRecord::text. For a text of nothing but zeros find_last_not_of gives npos, and npos + 1 wraps
// to 0, leaving an empty string.
std::vector<std::pair<unsigned, std::string>> GpDocument::Payments() const {
    std::vector<std::pair<unsigned, std::string>> out;
    for (const GpRecord& r : records)
        if (r.type == 13) out.emplace_back(r.flags, r.rawText.substr(0, r.rawText.find_last_not_of('\0') + 1));
    return out;
}

std::vector<std::string> GpDocument::Texts() const {
    std::vector<std::string> out;
    for (const GpRecord& r : records)
        if (r.type == 99) out.push_back(r.text);
    return out;
}

std::vector<GpRecord> GpDocument::Items() const {
    std::vector<GpRecord> out;
    for (const GpRecord& r : records)
        if (r.type == 11) out.push_back(r);
    return out;
}

GepardSim::GepardSim(PtyPair& pty, const std::string& password) : m_pty(pty), m_password(password) {}

// m_loop is the last member declared and so the first destroyed, while the lock and the state its
// callbacks use still exist. Keep it last.
GepardSim::~GepardSim() = default;

// ---- state ---------------------------------------------------------------------------------------

void GepardSim::SetFactoryNumber(const std::string& number) { std::lock_guard l(m_lock); m_factory = number; }
void GepardSim::SetHeader(int index, const std::string& text) { std::lock_guard l(m_lock); m_header[index & 3] = text; }
void GepardSim::SetVersionText(const std::string& text) { std::lock_guard l(m_lock); m_version = text; }
void GepardSim::SetLastDocument(int number, int operatorId) {
    std::lock_guard l(m_lock);
    m_lastNumber = number;
    m_operator = operatorId;
}
void GepardSim::SetDrawer(double cash) { std::lock_guard l(m_lock); m_drawer = cash; }
std::vector<GpDocument> GepardSim::Documents() { std::lock_guard l(m_lock); return m_documents; }
std::vector<char> GepardSim::Reports() { std::lock_guard l(m_lock); return m_reports; }
std::string GepardSim::Clock() {
    std::lock_guard l(m_lock);
    return Printf("%02d.%02d.", m_day, m_month) + Printf("%04d ", m_year) + Printf("%02d:%02d", m_hour, m_minute);
}
int GepardSim::Finishes() { std::lock_guard l(m_lock); return m_finishes; }
int GepardSim::Repeats() { std::lock_guard l(m_lock); return m_repeats; }
int GepardSim::DrawerOpens() { std::lock_guard l(m_lock); return m_drawerOpens; }
std::vector<char> GepardSim::Letters() { std::lock_guard l(m_lock); return m_letters; }
std::vector<std::string> GepardSim::RawFrames() { std::lock_guard l(m_lock); return m_raw; }
int GepardSim::RepeatRequests() { std::lock_guard l(m_lock); return m_repeatRequests; }
int GepardSim::GoOns() { std::lock_guard l(m_lock); return m_goOns; }

// ---- faults --------------------------------------------------------------------------------------

void GepardSim::SetSilent(bool silent) { m_loop.SetSilent(silent); }
// Held per letter until a command with that letter is answered; a second call before then replaces
// the code.
void GepardSim::FailOnce(char letter, int result) { std::lock_guard l(m_lock); m_failOnce[letter] = result; }

void GepardSim::RequestBeforeNextAnswer(const uint8_t request[4]) {
    std::lock_guard l(m_lock);
    m_requestNext = true;
    for (int i = 0; i < 4; ++i) m_request[i] = request[i];
}
// m_wait is set before the ENQ goes out, so that the host's 0x01 is already expected when it
// arrives.
void GepardSim::SendIdleEnq() {
    std::lock_guard l(m_lock);
    m_wait = Wait::IdleGoOn;
    m_loop.Send(std::string(1, char(kEnq)));
}
void GepardSim::SetFailJ(bool fail) { std::lock_guard l(m_lock); m_failJ = fail; }

void GepardSim::Violation(const std::string& what) { m_violations->Report(what); }

// ---- wire ----------------------------------------------------------------------------------------

void GepardSim::Reply(const std::string& bytes) {
    std::string out = bytes;
    // Stored before any spoiling, so an 'I' after a corrupted answer gets the correct bytes.
    m_lastAnswer = bytes;
    // The byte before ETX is the last digit of the sum. It always changes: "83" becomes "80", and
    // "80" becomes "81".
    if (m_faults.TakeCorrupt()) out[out.size() - 2] = out[out.size() - 2] == '0' ? '1' : '0';
    m_faults.Send(m_loop, std::move(out));
}

// The body before the data is 15 characters, so with STX in front the data starts at position 16
// of the frame. The result takes positions 8 to 11 in hex: 21 is sent as "0015".
std::string GepardSim::Answer(char letter, int result, const std::string& data) const {
    std::string body = std::string(1, letter) + "00000" + "0" + Printf("%04X", result) + "0" + "00" + "0";
    body += data;
    return std::string(1, char(kStx)) + body + Check(body) + char(kEtx);
}

void GepardSim::OnByte(uint8_t c) {
    // An empty m_rx means that no frame is open, and only then do control bytes have a meaning.
    // Inside a frame every byte is collected, even one equal to STX.
    if (m_rx.empty()) {
        if (c == kStx) {
            m_rx.push_back(char(c));
            return;
        }
        // The expectation is cleared first and put back in the last branch, so a stray byte is
        // reported without losing the handshake in progress.
        const Wait was = m_wait;
        m_wait = Wait::None;
        if (c == kBell && was == Wait::Bell) {
            // Data starts at position 16, so four filler digits move the request to position 20.
            // Going through Reply, the request frame also uses up pending faults and becomes what
            // 'I' repeats.
            std::string data(4, '0');
            for (uint8_t b : m_request) data += Printf("%02X", b);
            // The request's bytes sit at answer positions 20 to 27.
            Reply(Answer('Q', 0, data));
            m_wait = Wait::Confirm;
        } else if ((c == kGoOn || c == kEot) && was == Wait::Confirm) {
            // Both bytes release the held answer; a refusal is recorded as a violation and not
            // counted as a go-on.
            if (c == kGoOn) ++m_goOns;
            else Violation("request refused");
            Reply(m_held);
        } else if (c == kGoOn && was == Wait::IdleGoOn) {
            ++m_goOns;
        } else {
            m_wait = was;
            Violation(Printf("control byte 0x%02X out of turn", c));
        }
        return;
    }
    m_rx.push_back(char(c));
    // The first ETX closes the frame, so no field may contain the byte 0x03.
    if (c != kEtx) return;
    std::string frame;
    // Empties m_rx before the frame is handled, so the next byte starts afresh.
    frame.swap(m_rx);
    OnFrame(frame);
}

void GepardSim::OnFrame(const std::string& frame) {
    // Logged before any check, so RawFrames also shows rejected frames. Letters only lacks those
    // shorter than 10 bytes.
    m_raw.push_back(frame);
    // A return with a violation sends no answer, so the host sees silence.
    if (frame.size() < 10) return Violation("short frame");
    const char letter = frame[1];
    m_letters.push_back(letter);
    // Recorded only; the frame is still processed, and m_wait stays as it was.
    if (m_wait != Wait::None) Violation(std::string("frame '") + letter + "' while a control byte was due");
    // The sum covers the letter up to the byte before the sum. In a 10-byte frame that is
    // positions 1 to 6, with the digits at 7 and 8.
    if (Check(frame.substr(1, frame.size() - 4)) != frame.substr(frame.size() - 3, 2))
        return Violation(std::string("bad check in '") + letter + "'");
    if (letter != 'S') {
        if (LengthOf(letter) == 0) return Violation(std::string("unknown command '") + letter + "'");
        if (frame.size() != LengthOf(letter)) return Violation(std::string("wrong length of '") + letter + "'");
        std::string password = m_password.substr(0, 4);
        // A shorter password is filled with zero bytes to its four positions, and position 6 must
        // be zero as well.
        password.resize(4, '\0');
        if (frame.substr(2, 4) != password || frame[6] != '\0') return Violation("wrong password");
    }
    // Answered before Handle, so the repeated command is not carried out twice. With nothing to
    // repeat, the simulator stays silent.
    if (letter == 'I') {
        ++m_repeatRequests;
        if (!m_lastAnswer.empty()) Reply(m_lastAnswer);
        return;
    }
    int result = 0;
    const std::string data = Handle(letter, frame, result);
    // Applied after Handle has run, so the command has taken effect even though the host is told
    // it failed: an 'S' failed this way is still in Documents.
    if (auto f = m_failOnce.find(letter); f != m_failOnce.end()) {
        result = f->second;
        m_failOnce.erase(f);
    }
    const std::string answer = Answer(letter, result, result == 0 ? data : std::string());
    if (m_requestNext) {
        m_requestNext = false;
        m_held = answer;
        // Until the request frame is sent there is nothing valid to repeat, so an 'I' after the
        // ENQ gets no old answer.
        m_lastAnswer.clear();
        m_wait = Wait::Bell;
        m_loop.Send(std::string(1, char(kEnq)));
        return;
    }
    Reply(answer);
}

// Field positions count from STX, so the first field after the password and its zero byte is at 7.
// The returned data lands at position 16 of the answer, and OnFrame drops it when result is not 0.
std::string GepardSim::Handle(char letter, const std::string& frame, int& result) {
    switch (letter) {
    case '\\': {
        const int item = std::atoi(Field(frame, 7, 4).c_str());
        std::string text;
        size_t width = 40;
        if (item >= 300 && item <= 303) text = m_header[item - 300];
        else if (item == 305) text = m_phone, width = 10;
        else if (item == 307) text = m_factory, width = 8;
        else result = 21;
        // Pads with zero bytes or cuts to the fixed width. The "0000" before it puts the text at
        // position 20.
        text.resize(width, '\0');
        return "0000" + text;
    }
    case 'H':
        return Printf("%02d%02d", m_day, m_month) + Printf("%04d ", m_year) + Printf("%02d%02d", m_hour, m_minute);
    case 'G': {
        // The date fills positions 7 to 14 as DDMMYYYY and the time 16 to 19 as hhmm; a zero byte
        // inside either makes it too short and leaves the clock unchanged.
        const std::string d = Field(frame, 7, 8), t = Field(frame, 16, 4);
        if (d.size() != 8 || t.size() != 4) {
            Violation("clock fields");
            result = 5;
            return {};
        }
        m_day = std::atoi(d.substr(0, 2).c_str()), m_month = std::atoi(d.substr(2, 2).c_str());
        m_year = std::atoi(d.substr(4).c_str());
        m_hour = std::atoi(t.substr(0, 2).c_str()), m_minute = std::atoi(t.substr(2).c_str());
        if (m_month < 1 || m_month > 12 || m_day < 1 || m_day > 31) result = 7;
        return {};
    }
    case 'E': {
        std::string text = m_version;
        text.resize(30, '\0');
        // The 70 spaces put the version text at position 86.
        return std::string(70, ' ') + text;
    }
    case 'J':
        if (m_failJ) {
            result = 36;
            return {};
        }
        // The operator is at position 16, the date at 25, the time at 34 and the document number
        // at 58, where it runs to the end without padding.
        return Printf("%02d", m_operator) + std::string(7, ' ') + Printf("%02d%02d", m_day, m_month) +
               Printf("%04d ", m_year) + Printf("%02d%02d", m_hour, m_minute) + std::string(20, ' ') +
               Printf("%d", m_lastNumber);
    case '_':
        // As in the cases below, wrong fields are recorded but the command is still counted and
        // answered with result 0.
        if (frame[9] != '0' || frame[10] != '4') Violation("report fields");
        m_reports.push_back(frame[7]);
        return {};
    case 'R':
        if (Field(frame, 7, 3) != "04" || Field(frame, 10, 3) != "31") Violation("finish fields");
        ++m_finishes;
        return {};
    case 'T': ++m_repeats; return {};
    case '8':
        if (Field(frame, 7, 2) != "0" || Field(frame, 9, 3) != "14" || Field(frame, 12, 3) != "14" ||
            Field(frame, 15, 3) != "01")
            Violation("drawer fields");
        ++m_drawerOpens;
        return {};
    case 'U': {
        if (Field(frame, 7, 5) != "11") Violation("drawer sum fields");
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", m_drawer);
        // The amount starts at position 27, with two decimals.
        return std::string(11, ' ') + text;
    }
    // The result stays 0 whatever HandleDocument finds; a bad document shows only as a violation.
    case 'S': HandleDocument(frame); return {};
    default: result = 29; return {};
    }
}

// A document is a 16-byte head, 61 bytes per record, then the sum and ETX: two records make 16 +
// 122 + 3 = 141 bytes.
void GepardSim::HandleDocument(const std::string& frame) {
    const size_t body = frame.size() - 16 - 3;
    if (frame.size() < 19 || body % 61 != 0) return Violation("document length");
    if (frame[9] != '0' || frame[10] != '4') Violation("document header");
    const size_t count = body / 61;
    // A wrong count is recorded, but parsing follows the count derived from the length, so no
    // record is read past the frame.
    if (std::atoi(Field(frame, 12, 3).c_str()) != int(count)) Violation("document record count");
    GpDocument doc;
    doc.kind = frame[7];
    doc.operatorPassword = Field(frame, 2, 4);
    for (size_t i = 0; i < count; ++i) {
        const std::string r = frame.substr(16 + 61 * i, 61);
        GpRecord rec;
        rec.type = std::atoi(Field(r, 0, 3).c_str());
        // Four hex digits and a zero byte: "0010" gives 16.
        rec.flags = unsigned(std::strtoul(Field(r, 3, 5).c_str(), nullptr, 16));
        if (Field(r, 3, 5).size() != 4) Violation("record flags");
        // Item records and line records share only type and flags; beyond those, the same
        // positions hold different fields.
        if (rec.type == 11) {
            rec.number = std::atoi(Field(r, 11, 4).c_str());
            rec.department = std::atoi(Field(r, 15, 3).c_str());
            rec.price = Field(r, 25, 6);
            rec.quantity = Field(r, 31, 12);
            rec.amount = Field(r, 43, 12);
        } else {
            rec.attribute = std::atoi(Field(r, 8, 3).c_str());
            rec.number = std::atoi(Field(r, 11, 9).c_str());
            rec.rawText = r.substr(20, 40);
            rec.text = Field(r, 20, 41);
        }
        doc.records.push_back(rec);
    }
    // Kind '2' adds its item amounts to the drawer and kind '3' takes them out; other kinds leave
    // it alone. This must come before doc is moved into the list.
    if (doc.kind == '2' || doc.kind == '3')
        for (const GpRecord& item : doc.Items())
            m_drawer += (doc.kind == '2' ? 1 : -1) * std::atof(item.amount.c_str());
    ++m_lastNumber;
    m_documents.push_back(std::move(doc));
}

}  // namespace sim
