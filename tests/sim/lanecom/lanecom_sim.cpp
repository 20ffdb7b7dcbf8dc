/*
 * Accepts connections on one thread and gives each its own handler thread, which reads a
 * length-prefixed, tab-separated request, records it, waits for its turn at the gate and writes
 * the reply the test has set. The test and the handlers share the reply settings, the recorded
 * requests and the approved amounts under m_lock. The settings are read after the gate, so a test
 * can look at a held request and then choose its answer. Shutdown raises the stop flag and
 * releases the gate before it joins the threads.
 */
#include "tests/sim/lanecom/lanecom_sim.h"

#include <regex>

#include "common/text.h"

namespace sim {

namespace {

// The two-byte length, high byte first, counts itself: a body of 300 bytes is sent after 01 2E,
// which is 302.
std::string WithLength(const std::string& body) {
    const size_t total = body.size() + 2;
    return std::string{char(total >> 8), char(total & 0xFF)} + body;
}

}  // namespace

LanecomSim::LanecomSim(unsigned terminal, bool penny) : m_terminal(terminal), m_penny(penny) {
    m_thread = std::thread([this] { Serve(); });
}

LanecomSim::~LanecomSim() {
    m_stop = true;
    m_gate.Release();
    // Serve appends to m_handlers, so its thread has to end before the vector is walked; the 50 ms
    // accept limit lets it notice the flag.
    m_thread.join();
    for (std::thread& t : m_handlers) t.join();
}

void LanecomSim::SetReply(Reply reply, int code, std::string message, int status) {
    std::lock_guard lock(m_lock);
    m_reply = reply;
    m_code = code;
    m_message = std::move(message);
    m_status = status;
}

std::vector<LanecomRequest> LanecomSim::Requests() const {
    std::lock_guard lock(m_lock);
    return m_requests;
}

std::vector<std::string> LanecomSim::ApprovedAmounts() const {
    std::lock_guard lock(m_lock);
    return m_approved;
}

void LanecomSim::Serve() {
    while (!m_stop) {
        ByteLink link = m_listener.Accept(milliseconds(50));
        if (!link.Valid()) continue;
        ++m_connections;
        m_handlers.emplace_back([this, l = std::move(link)]() mutable { Handle(std::move(l)); });
    }
}

// The whole text must match, with a tab after the last field too. With m_penny set, "12.50" passes
// and "1250" is refused; without it, the reverse.
bool LanecomSim::Parse(const std::string& text, LanecomRequest& r) {
    static const std::regex penny(R"(^(\d{1,16})\t(\d{1,3})\t(-?\d+)\t(\d{3})\t(\d+\.\d\d)\t$)");
    static const std::regex whole(R"(^(\d{1,16})\t(\d{1,3})\t(-?\d+)\t(\d{3})\t(\d+)\t$)");
    std::smatch m;
    if (!std::regex_match(text, m, m_penny ? penny : whole)) return false;
    r.id = m[1];
    r.terminal = unsigned(std::stoul(m[2]));
    r.timeout = std::stoi(m[3]);
    r.operation = m[4];
    r.amount = m[5];
    return true;
}

void LanecomSim::Handle(ByteLink link) {
    const std::string head = link.ReadExactly(2, milliseconds(2000));
    if (head.size() < 2) {
        m_violations->Report("connection without a request");
        return;
    }
    const size_t total = (size_t(uint8_t(head[0])) << 8) | uint8_t(head[1]);
    // A length of 2 or less leaves no text to read, and below 2 the subtraction would wrap around.
    const std::string text = total > 2 ? link.ReadExactly(total - 2, milliseconds(2000)) : std::string();
    LanecomRequest r;
    if (total <= 2 || text.size() != total - 2 || !Parse(text, r)) {
        m_violations->Report("malformed request: " + text);
        return;
    }
    if (r.terminal != m_terminal) m_violations->Report("request for terminal " + std::to_string(r.terminal));
    if (r.operation != "000") m_violations->Report("operation " + r.operation);
    // Opened before the request is recorded, so that a test which sees it in Requests() finds the
    // gate already told of it.
    const bool alone = m_gate.Open(r.id + " " + r.amount);
    {
        std::lock_guard lock(m_lock);
        m_requests.push_back(r);
    }
    if (alone && !m_gate.WaitTurn(link, m_stop)) {
        m_gate.Close();
        return;
    }

    Reply reply;
    int code, status, receipt = 0;
    std::string message;
    {
        std::lock_guard lock(m_lock);
        reply = m_reply;
        code = m_code;
        status = m_status;
        message = m_message;
        // The receipt number and the amount are taken under one lock, so the nth approved amount
        // belongs to receipt n.
        if (reply == Reply::Approve) {
            receipt = ++m_receipt;
            m_approved.push_back(r.amount);
        }
    }
    const std::string head5 = r.id + "\t" + std::to_string(m_terminal) + "\t";
    // Done with the request before the answer goes, but a silent terminal keeps it until the
    // server hangs up.
    if (reply != Reply::Silence) m_gate.Close();
    switch (reply) {
    case Reply::Approve:
        Answer(link, head5 + std::to_string(kBatch) + "\t" + std::to_string(receipt) + "\t0\t" +
                         Cp1251ToCp866("ОДОБРЕНО"), 0);
        break;
    case Reply::Decline:
        Answer(link, head5 + std::to_string(kBatch) + "\t0\t" + std::to_string(code) + "\t" + Cp1251ToCp866(message),
               0);
        break;
    case Reply::Status: Answer(link, "", char(status)); break;
    case Reply::WrongId: Answer(link, r.id + "1\t" + std::to_string(m_terminal) + "\t1\t1\t0\t", 0); break;
    case Reply::IdWithTail: Answer(link, r.id + "x\t" + std::to_string(m_terminal) + "\t1\t1\t0\t", 0); break;
    case Reply::CodeWithTail:
        Answer(link, head5 + std::to_string(kBatch) + "\t" + std::to_string(receipt) + "\t0x\t" +
                         Cp1251ToCp866("ОДОБРЕНО"), 0);
        break;
    case Reply::ShortFields: Answer(link, head5 + "1\t2", 0); break;
    case Reply::Silence: break;
    case Reply::HangUp: link.Close(); return;
    }
    // The server ends every exchange by hanging up.
    m_gate.WaitHangUp(link, m_stop, reply != Reply::Silence);
    if (reply == Reply::Silence) m_gate.Close();
}

// The status byte goes before the text and is counted in the length: status 5 with no text is sent
// as 00 03 05.
void LanecomSim::Answer(ByteLink& link, const std::string& text, char status) {
    const std::string message = WithLength(std::string(1, status) + text);
    if (m_split > 0)
        link.WriteSplit(message, m_split, milliseconds(20));
    else
        link.Write(message);
}

}  // namespace sim
