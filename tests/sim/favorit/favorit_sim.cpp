/*
 * Plays the register's end of the line for the tests and keeps what the server did to it. Bytes
 * from m_loop enter OnByte, which hands control pairs to OnControl and whole frames to
 * OnServerFrame; that one cuts them into records for HandleRecord, which updates the document and
 * queues the answers. Nothing queued goes out by itself: SendOwn takes one message from the queue
 * each time the server ends its turn with EOT. The record builders keep no state, so tests use
 * them for their own messages and the register for its answers. The state is shared with the
 * test's thread under m_lock, which the private methods do not lock themselves.
 */
#include "tests/sim/favorit/favorit_sim.h"
#include "tests/sim/harness/test_scale.h"

#include <cmath>
#include <thread>
#include <utility>

#include "tests/sim/harness/wire_fields.h"

namespace sim {

using namespace std::chrono_literals;

namespace {

constexpr uint8_t DLE = 0x10, STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06, NAK = 0x15;

std::string Pair(uint8_t b) { return std::string{char(DLE), char(b)}; }

// Writes the low `width` bytes, least significant first. A negative amount cast to uint64_t keeps
// its two's complement form: -1 in six bytes is six times 0xFF.
void PutLe64(std::string& s, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

// Goes from the last byte down to the first: 34 12 with width 2 gives 0x12, then 0x1234. The
// caller makes sure that at + width stays within the string.
uint64_t ReadLe64(const std::string& s, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | uint8_t(s[at + i]);
    return v;
}

uint8_t XorOf(const std::string& s) {
    uint8_t x = 0;
    for (char c : s) x ^= uint8_t(c);
    return x;
}

}  // namespace

// The check is taken over the records before DLE is doubled, and is itself sent once even when it
// equals DLE. For the single byte 10 the frame is 10 02 10 10 10 03 10.
std::string FavoritWireFrame(const std::string& records) {
    std::string f = Pair(STX);
    for (char c : records) {
        f.push_back(c);
        if (uint8_t(c) == DLE) f.push_back(c);
    }
    f += Pair(ETX);
    f.push_back(char(XorOf(records)));
    return f;
}

// The size byte is (size - 3) / 2, so 9, 17 and 33 give 3, 7 and 15; OnServerFrame turns it back
// with first * 2 + 3. Data longer than size - 2 is cut, shorter data is filled with zeros.
std::string FavoritRecord(size_t size, uint8_t letter, const std::string& data) {
    std::string r{char((size - 3) / 2), char(letter)};
    r += data.substr(0, size - 2);
    r.resize(size, '\0');
    return r;
}

// ---- message builders ---------------------------------------------------------------------------

std::string FavoritSim::GoodsRequest(uint32_t code, bool extended) {
    std::string d;
    AppendLe(d, code & 0xFFFF, 2);
    return FavoritRecord(9, extended ? 0xC2 : 'B', d);
}

// The digits are filled with zeros on the left to 14, then taken in pairs from the right: "123"
// gives 0x23, 0x01 and five zero bytes. Of more than 14 digits the first 14 stay. The characters
// are not checked, so the caller passes digits only.
std::string FavoritSim::GoodsRequestBcd(const std::string& digits, bool extended) {
    // Seven BCD bytes, least significant first.
    std::string padded = std::string(14 - std::min<size_t>(14, digits.size()), '0') + digits.substr(0, 14);
    std::string d;
    for (size_t i = 0; i < 7; ++i) {
        const size_t at = 14 - 2 * (i + 1);
        d.push_back(char(((padded[at] - '0') << 4) | (padded[at + 1] - '0')));
    }
    return FavoritRecord(9, extended ? 0xC2 : 'B', d);
}

// The last byte tells how to read the number: 1.5 with `fraction` is sent as 1500 with 0x80 at the
// end, while without it the quantity is rounded to a whole number. The sign has a byte of its own.
std::string FavoritSim::QuantityRecord(double quantity, bool fraction, bool negative) {
    std::string d;
    d.push_back(0);
    d.push_back(char(negative ? 0x0A : 0));
    AppendLe(d, uint32_t(std::llround(fraction ? quantity * 1000 : quantity)), 4);
    d.push_back(char(fraction ? 0x80 : 0));
    return FavoritRecord(9, '@', d);
}

// The fields fill the 15 data bytes of a 17-byte record exactly (3 + 2 + 4 + 6), so a field made
// wider would push the end of the amount out of the record.
std::string FavoritSim::Journal(uint8_t type, uint16_t code, uint32_t thousandths, int64_t amount, bool extended,
                                uint8_t operatorNo) {
    std::string d{char(operatorNo), 0, char(type)};
    AppendLe(d, code, 2);
    AppendLe(d, thousandths, 4);
    PutLe64(d, uint64_t(amount), 6);
    return FavoritRecord(17, extended ? 0xC1 : 'A', d);
}

// The five zeros after the kind put the amount at the same offset as in Journal, whose code and
// quantity take up that room.
std::string FavoritSim::Payment(uint8_t type, uint8_t kind, int64_t amount, bool extended) {
    std::string d{1, 0, char(type), char(kind), 0, 0, 0, 0, 0};
    PutLe64(d, uint64_t(amount), 6);
    return FavoritRecord(17, extended ? 0xC1 : 'A', d);
}

// `when` must have ten characters: the number follows it directly, so a shorter date would move
// the number to an earlier offset.
std::string FavoritSim::Close(uint16_t number, const std::string& when, bool extended) {
    std::string d{1, 0, char(40)};
    d += when.substr(0, 10);
    AppendLe(d, number, 2);
    return FavoritRecord(17, extended ? 0xC1 : 'A', d);
}

// The letter chooses the layout: ']' carries the amount and ignores number and date, any other
// letter carries date and number and ignores the amount. Both fill the 15 data bytes when the date
// has ten characters.
std::string FavoritSim::Report(uint8_t letter, uint8_t b5, uint8_t b6, uint16_t number, const std::string& when,
                               int64_t amount, bool extended) {
    std::string d{1, char(b5), char(b6)};
    if (letter == ']') {
        d += std::string(6, '\0');
        PutLe64(d, uint64_t(amount), 6);
    } else {
        d += when.substr(0, 10);
        AppendLe(d, number, 2);
    }
    return FavoritRecord(17, extended ? uint8_t(letter | 0x80) : letter, d);
}

// Takes the letter as it is, without the extended bit, even on an extended register.
std::string FavoritSim::Error(uint8_t letter, uint8_t code) {
    return FavoritRecord(9, letter, std::string{0, 0, char(code)});
}

std::string FavoritSim::Cancel(uint64_t number, bool extended) {
    std::string d(1, '\0');
    PutLe64(d, number, 6);
    return FavoritRecord(9, extended ? 0xC4 : 'D', d);
}

// ---- the register -------------------------------------------------------------------------------

FavoritSim::FavoritSim(PtyPair& pty, bool extended) : FavoritSim(pty, extended, "FAV0012345678") {}

FavoritSim::FavoritSim(PtyPair& pty, bool extended, std::string text14, std::string second6)
    : FavoritSim(pty, extended, std::move(text14), std::move(second6), false) {}

FavoritSim::FavoritSim(PtyPair& pty, bool extended, std::string text14, IdentityHeld)
    : FavoritSim(pty, extended, std::move(text14), "240101", true) {}

// The other constructors end here. m_loop is set up last because its callback works on the other
// members, and the identity and the hold must be in place before the first byte is handled.
FavoritSim::FavoritSim(PtyPair& pty, bool extended, std::string text14, std::string second6, bool identityHeld)
    : m_extended(extended), m_identity(std::move(text14)), m_second(std::move(second6)), m_holdIdentity(identityHeld),
      m_loop(pty, m_lock, [this](uint8_t b) { OnByte(b); }) {}

FavoritSim::~FavoritSim() = default;

// An identity answer is built when the question is handled or the hold ends, so one that is
// already queued keeps the old text.
void FavoritSim::SetIdentity(const std::string& text14, const std::string& second6) {
    std::lock_guard lock(m_lock);
    m_identity = text14;
    m_second = second6;
}

// Sets the number the next closing or report record will carry; receipts, cash documents and
// printed reports all count up this one number. `when` needs ten characters, see Close.
void FavoritSim::SetReceipt(uint16_t number, const std::string& when) {
    std::lock_guard lock(m_lock);
    m_number = number;
    m_date = when;
}

std::vector<FavoritDocument> FavoritSim::Documents() {
    std::lock_guard lock(m_lock);
    std::vector<FavoritDocument> all = m_done;
    if (m_docOpen) all.push_back(m_doc);
    return all;
}

bool FavoritSim::DocumentOpen() {
    std::lock_guard lock(m_lock);
    return m_docOpen;
}

std::vector<std::string> FavoritSim::PaymentAnswers() {
    std::lock_guard lock(m_lock);
    return m_paymentAnswers;
}

std::vector<uint8_t> FavoritSim::Commands() {
    std::lock_guard lock(m_lock);
    return m_commands;
}

int FavoritSim::IdentityQuestions() {
    std::lock_guard lock(m_lock);
    return m_identityQuestions;
}

void FavoritSim::AnswerIdentity(IdentityAnswer how) {
    std::lock_guard lock(m_lock);
    m_identityAnswer = how;
}

// Ending the hold queues at most one answer for each part, however often it was asked, and the
// factory number goes first whatever the order of the questions. The answers still wait for the
// end of the server's next turn.
void FavoritSim::HoldIdentity(bool hold) {
    std::lock_guard lock(m_lock);
    m_holdIdentity = hold;
    if (hold) return;
    if (std::exchange(m_factoryAsked, false)) AnswerIdentityPart(false);
    if (std::exchange(m_secondAsked, false)) AnswerIdentityPart(true);
}

// The last byte of the record tells the parts apart: 1 for the second, zero for the first, as in
// the last byte of the question. Only the first part follows m_identityAnswer.
void FavoritSim::AnswerIdentityPart(bool second) {
    if (second) {
        std::string d = Padded(m_second, 14);
        d.push_back(1);
        QueueInternal(FavoritRecord(17, Letter('E'), d));
        return;
    }
    switch (m_identityAnswer) {
    case IdentityAnswer::Given: QueueInternal(FavoritRecord(17, Letter('E'), Padded(m_identity, 14))); return;
    case IdentityAnswer::Blank: QueueInternal(FavoritRecord(17, Letter('E'), std::string(14, ' '))); return;
    case IdentityAnswer::Silent: return;
    }
}

// Messages are numbered from 0 in the order they are queued; ReplyTo and WaitReply take this
// number.
void FavoritSim::Queue(const std::string& records) {
    std::lock_guard lock(m_lock);
    m_queue.emplace_back(records, int(m_queuedCount++));
}

// For callers that already hold m_lock, where Queue would lock the same mutex a second time. The
// index -1 marks a message whose reply no test waits for.
void FavoritSim::QueueInternal(const std::string& records) { m_queue.emplace_back(records, -1); }

size_t FavoritSim::Queued() {
    std::lock_guard lock(m_lock);
    return m_queuedCount;
}

// Looks only at the line and the queue: it can be true while a report is still being printed or
// while a reply to a test's message is still to come.
bool FavoritSim::Idle() {
    std::lock_guard lock(m_lock);
    return m_queue.empty() && m_inFlight.first.empty() && m_state == State::Idle;
}

bool FavoritSim::Sending() {
    std::lock_guard lock(m_lock);
    return m_loop.Sending();
}

// `done` is called without m_lock, so it may use the public methods. The check after the loop
// counts a condition that came true during the last sleep.
bool FavoritSim::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + Scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

int FavoritSim::NaksSent() {
    std::lock_guard lock(m_lock);
    return m_naksSent;
}

int FavoritSim::NaksReceived() {
    std::lock_guard lock(m_lock);
    return m_naksReceived;
}

// Switching either way drops a half-read frame and returns the line to idle, so bytes from before
// and after the change are never joined into one frame. The queue is kept.
void FavoritSim::SetSilent(bool silent) {
    std::lock_guard lock(m_lock);
    m_loop.SetSilent(silent);
    m_state = State::Idle;
    m_rx.clear();
    m_dle = m_inFrame = m_etx = false;
}

// The delay is fixed when the report command arrives, but Printed or Refused is looked up only
// when the answer is due, so a call in between still changes the answer of a report under way.
void FavoritSim::AnswerReports(ReportAnswer how, std::chrono::milliseconds after) {
    std::lock_guard lock(m_lock);
    m_reportAnswer = how;
    m_reportDelay = after;
}

void FavoritSim::DelayNextGrant(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_lock);
    m_grantDelay = delay;
}

void FavoritSim::HoldLineGoods(bool hold) {
    std::lock_guard lock(m_lock);
    m_holdLineGoods = hold;
    if (!hold && m_lineGoodsHeld) QueueInternal(GoodsRequest(0, m_extended));
    m_lineGoodsHeld = false;
}

bool FavoritSim::LineGoodsHeld() {
    std::lock_guard lock(m_lock);
    return m_lineGoodsHeld;
}

void FavoritSim::Violation(const std::string& what) { m_violations->Report("favorit: " + what); }

void FavoritSim::Emit(const std::string& bytes) { m_loop.Send(bytes); }

// Decodes one byte at a time with three flags. m_etx is tested first because the byte after DLE
// ETX is the bare check and may itself be DLE.
void FavoritSim::OnByte(uint8_t b) {
    if (m_inFrame) {
        if (m_etx) {
            m_inFrame = m_etx = false;
            const std::string records = m_rx;
            m_rx.clear();
            // After a NAK the state stays as it was, so in a granted turn the server may send the
            // frame again without asking for the line.
            if (XorOf(records) != b) {
                Violation("frame with a wrong check");
                ++m_naksSent;
                Emit(Pair(NAK));
                return;
            }
            OnServerFrame(records);
        } else if (m_dle) {
            m_dle = false;
            if (b == DLE) m_rx.push_back(char(b));
            else if (b == ETX) m_etx = true;
            else {
                // The rest of the broken frame is now read as if outside a frame, so its plain
                // bytes are reported as strays as well.
                Violation("DLE followed by " + std::to_string(b) + " inside a frame");
                m_inFrame = false;
                m_rx.clear();
            }
        } else if (b == DLE) {
            m_dle = true;
        } else {
            m_rx.push_back(char(b));
        }
        return;
    }
    if (m_dle) {
        m_dle = false;
        // A frame may start in any state here; whether the server had the line is decided in
        // OnServerFrame once the frame is complete.
        if (b == STX) {
            m_inFrame = true;
            m_rx.clear();
        } else {
            OnControl(b);
        }
        return;
    }
    if (b == DLE) m_dle = true;
    else Violation("stray byte " + std::to_string(b));
}

void FavoritSim::OnControl(uint8_t b) {
    switch (m_state) {
    case State::Idle:
        if (b == ENQ) {
            m_state = State::Granted;
            // The turn counts as granted at once, though the ACK goes out later. m_grantPending
            // lets repeated requests pass until the turn ends, and clearing m_grantDelay makes the
            // delay hold for one grant only.
            if (m_grantDelay.count() > 0) {
                m_loop.Send(Pair(ACK), m_grantDelay);
                m_grantDelay = {};
                m_grantPending = true;
            } else {
                Emit(Pair(ACK));
            }
        } else if (b != EOT && b != ACK) {
            // A late grant of a request that crossed the server's poll is let pass.
            Violation("control " + std::to_string(b) + " while idle");
        }
        return;
    case State::Granted:
    case State::ServerFrameTaken:
        if (b == EOT) {
            m_state = State::Idle;
            m_grantPending = false;
            // The only place where the register begins a turn of its own. After its frame is
            // confirmed it does not go on with the next message, so three queued messages need
            // three server turns.
            SendOwn();
        } else if (b == ENQ && (m_grantPending || m_state == State::Granted)) {
            // The server asks again before our late grant came: the grant stands.
        } else if (b == ENQ) {
            // Our confirmation of the server's frame never reached it (its device ended and the
            // line was opened again), so its turn ends without EOT: a new request for the line.
            m_state = State::Granted;
            Emit(Pair(ACK));
        } else if (b == ACK && m_state == State::Granted) {
            // The server's grant of a request of ours it crossed; we have given way already.
        } else {
            Violation("control " + std::to_string(b) + " during the server's turn");
        }
        return;
    case State::Asking:
        if (b == ACK) {
            std::string frame = FavoritWireFrame(m_inFlight.first);
            // XOR with a value other than zero changes the check in every case. m_inFlight stays
            // intact, so the repeat after the server's NAK is built anew with the right check.
            if (m_faults.TakeCorrupt()) frame.back() = char(frame.back() ^ 0x5A);
            m_faults.Send(m_loop, std::move(frame));
            m_state = State::FrameSent;
            m_pollCrossed = false;
        } else if (b == EOT) {
            // The server gave an exchange up meanwhile: ours goes at its next turn.
            m_queue.push_front(m_inFlight);
            // The message is back at the front with its index, so neither the order nor the number
            // of its reply changes.
            m_inFlight = {"", -1};
            m_state = State::Idle;
        } else if (b == ENQ) {
            // Both asked at once: the register keeps the line, the server grants it and asks again
            // later.
        } else {
            Violation("control " + std::to_string(b) + " after our request for the line");
        }
        return;
    case State::FrameSent:
        if (b == ACK) {
            // A record of its own (an identity answer) sent meanwhile does not end the wait for the
            // answer to a test's message.
            if (m_inFlight.second >= 0) m_awaitReply = m_inFlight.second;
            m_inFlight = {"", -1};
            m_state = State::Idle;
            Emit(Pair(EOT));
        } else if (b == NAK) {
            // The state stays FrameSent and m_inFlight is kept until the ACK, so the frame is
            // repeated for each NAK, without a limit.
            ++m_naksReceived;
            Emit(FavoritWireFrame(m_inFlight.first));
        } else if (b == ENQ) {
            // The server's poll crossed our frame; it sees the frame next.
            m_pollCrossed = true;
        } else if (b == EOT && m_pollCrossed) {
            // Its polls went unanswered while our frame was on its way, so it gave the exchange
            // up; it confirms the frame once it reads it.
        } else {
            Violation("control " + std::to_string(b) + " after our frame");
        }
        return;
    }
}

void FavoritSim::SendOwn() {
    if (m_state != State::Idle) return;
    // No timer runs for a report; its time is looked at only when a turn ends. With a delay of 500
    // ms, a turn ending after 300 ms sends no report answer and the first one after 500 ms queues
    // it, behind the messages already waiting.
    if (m_printing && std::chrono::steady_clock::now() >= m_printedAt) {
        m_printing = false;
        if (m_reportAnswer == ReportAnswer::Refused) {
            // Out of the fiscal-printer mode: the document ends with the refusal.
            m_done.push_back(m_doc);
            // With the document closed here, further document commands, command 15 among them,
            // count as violations. A refused report uses up no number.
            m_docOpen = false;
            QueueInternal(Error('O', 255));
        } else {
            QueueInternal(Report('P', m_printingReport.first, m_printingReport.second, m_number++, m_date, 0,
                                 m_extended));
        }
    }
    if (m_queue.empty()) return;
    m_inFlight = m_queue.front();
    m_queue.pop_front();
    m_state = State::Asking;
    Emit(Pair(ENQ));
}

void FavoritSim::OnServerFrame(const std::string& records) {
    // Only confirmed again, not handled: a second pass would enter the same lines and payments
    // twice.
    if (m_state == State::ServerFrameTaken) {
        // The server missed our confirmation and repeats the same frame.
        Emit(Pair(ACK));
        return;
    }
    if (m_state != State::Granted) {
        Violation("a frame without the line");
        return;
    }
    // Confirmed before the records are looked at. A record that breaks a rule is thus a violation
    // but not a NAK, and a register that falls silent on a report command has still confirmed it.
    Emit(Pair(ACK));
    m_state = State::ServerFrameTaken;
    // The server may ask who the register is before it answers: that is no answer.
    bool questionsOnly = !records.empty();
    // Questions are 9-byte records, so the frame is tested in steps of 9. The extended bit is
    // masked off, and one block that is no question makes the whole frame an answer.
    for (size_t at = 0; at + 9 <= records.size() && questionsOnly; at += 9)
        questionsOnly = records[at] == 3 && (uint8_t(records[at + 1]) & 0x7F) == 0x05;
    // Catches bytes after the last whole block, which the loop does not reach: of 13 bytes it
    // tests 9 and leaves 4.
    questionsOnly = questionsOnly && records.size() % 9 == 0;
    if (m_awaitReply >= 0 && !questionsOnly) {
        m_own.Reply(size_t(m_awaitReply), records);
        m_awaitReply = -1;
    }
    size_t pos = 0;
    bool text = false;
    while (pos < records.size()) {
        const uint8_t first = uint8_t(records[pos]);
        const size_t len = first == 3 || first == 7 || first == 15 ? size_t(first) * 2 + 3 : 0;
        // Any size byte other than 3, 7 and 15 gives length 0 and ends the frame here, since the
        // start of the next record cannot be known. Records before it have already taken effect.
        if (len == 0 || pos + len > records.size()) {
            Violation("a record of a wrong size");
            return;
        }
        text = text || (len == 33 && (uint8_t(records[pos + 1]) & 0x7F) == 10);
        HandleRecord(records.substr(pos, len));
        pos += len;
    }
    // Counted by frame, not by record: three text records in one frame add three entries to
    // m_doc.text and one here.
    if (text && m_docOpen) ++m_doc.textCommands;
}

// Expects one whole record as cut by OnServerFrame, so at least 9 bytes are there; commands that
// read further check the size first.
void FavoritSim::HandleRecord(const std::string& rec) {
    const uint8_t raw = uint8_t(rec[1]);
    // The payment answers carry no variant.
    if (rec[0] == 3 && (raw == 0x31 || raw == 0x32 || raw == 0)) {
        m_paymentAnswers.push_back(rec);
        return;
    }
    if (bool(raw & 0x80) != m_extended) {
        Violation("command " + std::to_string(raw) + (m_extended ? " without" : " with") + " the extended bit");
        return;
    }
    const uint8_t code = raw & 0x7F;
    // Noted before the checks below, so commands refused as out of place or unknown are in the
    // list too.
    if (code != 0x05) m_commands.push_back(code);
    const bool inDocument = code >= 9 && code <= 15;
    if (inDocument && !m_docOpen) {
        Violation("command " + std::to_string(code) + " outside a document");
        return;
    }
    // Starts at 8, not 9, so that no new document can begin during printing either. Goods records,
    // refusals and identity questions still pass.
    if (m_printing && code >= 8 && code <= 15) {
        Violation("command " + std::to_string(code) + " while a report is printed");
        return;
    }
    // A case that has dealt with its record returns; `break` leads to the wrong-size violation
    // after the switch.
    switch (code) {
    case 0x02:
        if (rec.size() != 33) break;
        // A goods record counts only while a line waits for it; otherwise it may answer a goods
        // request queued by the test and changes nothing here. The line enters the document only
        // at this point, so a refused one never appears there.
        if (m_lineWaitsGoods) {
            m_lineWaitsGoods = false;
            m_line.name = rec.substr(2, 25);
            m_line.price = int32_t(Le(rec, 28, 4));
            m_doc.lines.push_back(m_line);
            QueueInternal(Journal(m_line.kind, 10241, uint32_t(std::llround(m_line.quantity * 1000)), m_line.price,
                                  m_extended));
        }
        return;
    case 0x03:
        if (m_lineWaitsGoods) {
            // The goods of the line are refused: the register says so.
            m_lineWaitsGoods = false;
            QueueInternal(Error('C', 8));
        }
        return;
    case 0x05:
        // Counted even when the answer is held back or never given.
        ++m_identityQuestions;
        if (!m_holdIdentity)
            AnswerIdentityPart(rec[8] != 0);
        else
            (rec[8] != 0 ? m_secondAsked : m_factoryAsked) = true;
        return;
    case 8:
        m_docOpen = true;
        m_doc = FavoritDocument{};
        return;
    case 9:
        // Entered before the answer is chosen, so a report that is refused or met with silence is
        // listed as well.
        m_doc.reports.emplace_back(uint8_t(rec[2]), uint8_t(rec[3]));
        if (m_reportAnswer == ReportAnswer::Silent) {
            // Hung while printing: the confirmation of this frame is the last it says.
            m_loop.SetSilent(true);
            return;
        }
        m_printing = true;
        m_printedAt = std::chrono::steady_clock::now() + m_reportDelay;
        m_printingReport = {uint8_t(rec[2]), uint8_t(rec[3])};
        return;
    case 10:
        if (rec.size() != 33) break;
        m_doc.text.push_back(rec.substr(2, 16));
        if (rec[32] == 1) ++m_doc.cuts;
        return;
    case 11: {
        if (rec.size() != 17) break;
        // The line is kept aside until its goods come. Bit 0x80 of byte 5 marks thousandths: 1500
        // is a quantity of 1.5 with it and 1500 without it.
        m_line = FavoritLine{};
        m_line.kind = uint8_t(rec[6]);
        const double q = double(Le(rec, 7, 4));
        m_line.quantity = uint8_t(rec[5]) & 0x80 ? q / 1000 : q;
        m_lineWaitsGoods = true;
        if (m_holdLineGoods)
            m_lineGoodsHeld = true;
        else
            QueueInternal(GoodsRequest(0, m_extended));
        return;
    }
    case 12: {
        // The cast to int32_t brings back the sign: four bytes of 0xFF are -1.
        const int64_t amount = int32_t(Le(rec, 5, 4));
        m_doc.discounts.emplace_back(uint8_t(rec[2]), amount);
        QueueInternal(Journal(uint8_t(rec[2]), 0, 0, amount, m_extended));
        return;
    }
    case 13: {
        const int64_t amount = int64_t(ReadLe64(rec, 3, 6));
        const uint8_t kind = uint8_t(rec[2]);
        m_doc.payments.emplace_back(kind, amount);
        // The register's journal counts a credit payment as its kind 4 (3 is its card kind).
        QueueInternal(Payment(12, kind == 3 ? 4 : kind, amount, m_extended));
        return;
    }
    case 14: {
        const int64_t amount = int64_t(ReadLe64(rec, 3, 6));
        m_doc.cash.emplace_back(uint8_t(rec[2]), amount);
        QueueInternal(Report(']', 0, rec[2] == 7 ? 14 : 0, 0, "", amount, m_extended));
        return;
    }
    case 15:
        if (!m_docOpen) {
            Violation("end of a document that is not open");
            return;
        }
        m_done.push_back(m_doc);
        m_docOpen = false;
        // A cash document ends with a 'P' record, one with lines or payments with the receipt
        // close. A document with only texts or reports gets no closing record and uses up no
        // number.
        if (!m_doc.cash.empty())
            QueueInternal(Report('P', 13, '+', m_number++, m_date, 0, m_extended));
        else if (!m_doc.lines.empty() || !m_doc.payments.empty())
            QueueInternal(Close(m_number++, m_date, m_extended));
        return;
    default:
        Violation("unknown command " + std::to_string(raw));
        return;
    }
    Violation("command " + std::to_string(code) + " of a wrong size");
}

}  // namespace sim
