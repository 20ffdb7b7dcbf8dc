/*
 * Plays a cash register that answers framed commands, on one thread of its own. Run moves bytes
 * between the link and the object: OnByte gathers them into a frame and checks it, OnCommand acts
 * on the text, and Answer appends the framed reply to m_out, which Run then writes. Calls from a
 * test change the same state, so both sides go through m_lock. OnByte, OnCommand and Answer run
 * with that lock already held and must not take it again.
 */
#include "tests/sim/novitus/novitus_sim.h"
#include "tests/sim/harness/test_scale.h"

#include "common/format.h"

namespace sim {

using namespace std::chrono_literals;

namespace {

// XORs the bytes onto 0xFF and writes the result as two upper-case hex digits: "#v" gives FF ^ 23
// ^ 76 = "AA".
std::string Check(const std::string& text) {
    uint8_t x = 0xFF;
    for (char c : text) x ^= uint8_t(c);
    return Format("%02X", unsigned(x));
}

}  // namespace

std::string NovitusWire(const std::string& text, bool badCheck) {
    std::string check = Check(text);
    // "00" is wrong for every text except one whose true check is "00"; that one gets "01", so the
    // frame is bad either way.
    if (badCheck) check = check == "00" ? "01" : "00";
    return "\x1bP" + text + check + "\x1b\\";
}

NovitusSim::NovitusSim(const std::string& version)
    : m_version(version), m_listener(std::make_unique<TcpListenerPeer>()) {
    m_thread = std::thread([this] { Run(); });
}

NovitusSim::NovitusSim(PtyPair& pty, const std::string& version) : m_version(version), m_pty(&pty) {
    m_thread = std::thread([this] { Run(); });
}

// The thread uses the other members, so it has to end before they are destroyed; Run sees the flag
// at its next pass.
NovitusSim::~NovitusSim() {
    m_stop = true;
    m_thread.join();
}

void NovitusSim::SetFactory(const std::string& digits) {
    std::lock_guard lock(m_lock);
    m_factory = digits;
}

void NovitusSim::Replace(const std::string& factory) {
    std::lock_guard lock(m_lock);
    m_factory = factory;
    m_journal.clear();
    // With no document under the cursor, "0^kN" is a violation until "0^kR" has picked a record of
    // the new journal.
    m_cursorDoc = -1;
    m_cursorRecord = 0;
}

// The ENQ goes out bare, not in a frame. Status answers carry the question bit from now until the
// server fetches the question.
void NovitusSim::Ask(const std::string& question) {
    std::lock_guard lock(m_lock);
    m_question = question;
    m_asked = false;
    m_out.push_back(0x05);
}

std::vector<std::string> NovitusSim::Replies() {
    std::lock_guard lock(m_lock);
    return m_replies;
}

bool NovitusSim::WaitReplies(size_t n, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + Scaled(limit);
    while (std::chrono::steady_clock::now() < end && Replies().size() < n) std::this_thread::sleep_for(10ms);
    return Replies().size() >= n;
}

void NovitusSim::AddDocument(long number, const std::vector<std::string>& records) {
    std::lock_guard lock(m_lock);
    m_journal[number] = records;
}

std::string NovitusSim::SaleRecord(uint64_t code, int decimals, long quantityDigits, long price, long sum) {
    return Format("21/0/%llu/0/%d/%ld/%ld/%ld/", static_cast<unsigned long long>(code), decimals, quantityDigits,
                  price, sum);
}

std::string NovitusSim::ReceiptRecord(int kind, long number, const std::string& date, int operatorNo, long sum,
                                      const std::vector<std::pair<int, long>>& payments, long change) {
    std::string r = Format("1%d/0/0/%ld/%s/%d/0/%ld/", kind, number, date.c_str(), operatorNo, sum);
    // The record has four payment groups whatever the list holds: {{1, 500}} gives "1/0/500/" and
    // three times "0/0/0/", and a fifth payment is left out.
    for (size_t i = 0; i < 4; ++i) {
        const auto p = i < payments.size() ? payments[i] : std::pair<int, long>{0, 0};
        r += Format("%d/0/%ld/", p.first, p.second);
    }
    r += Format("0/%ld/", change);
    return r;
}

std::string NovitusSim::ClientRecord(uint64_t code) {
    return Format("3%llu/", static_cast<unsigned long long>(code));
}

std::string NovitusSim::CashRecord(char letter, long number, int operatorNo, const std::string& date, long amount) {
    return Format("%c%ld/0/%d/%s/%ld/", letter, number, operatorNo, date.c_str(), amount);
}

std::vector<std::string> NovitusSim::Commands() {
    std::lock_guard lock(m_lock);
    return m_commands;
}

size_t NovitusSim::CountCommands(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& c : Commands()) n += c.rfind(prefix, 0) == 0;
    return n;
}

// Commands that arrive during the silence are read and dropped, not answered later; an ENQ from
// Ask still goes out.
void NovitusSim::SetSilent(bool silent) {
    std::lock_guard lock(m_lock);
    m_silent = silent;
}

void NovitusSim::DropLink() {
    std::lock_guard lock(m_lock);
    m_out.push_back(0x18);
}

void NovitusSim::Run() {
    ByteLink* link = m_pty ? &m_pty->Master() : nullptr;
    while (!m_stop) {
        // m_out stays untouched while there is no connection, so a question raised early is
        // announced once the server connects.
        if (!link) {
            m_conn = m_listener->Accept(100ms);
            if (m_conn.Valid()) link = &m_conn;
            continue;
        }
        const ByteLink::Waiting waiting = m_pty ? ByteLink::Waiting::Bytes : link->Peek(20ms);
        if (waiting == ByteLink::Waiting::Ended) {
            // The server hung up (its device made again, say): its next connection is served.
            m_conn.Close();
            link = nullptr;
            std::lock_guard lock(m_lock);
            // Half a frame from the old connection must not be joined to the first bytes of the
            // next one.
            m_rx.clear();
            continue;
        }
        const std::string bytes = waiting == ByteLink::Waiting::Nothing ? std::string() : link->ReadSome(20ms);
        std::string out;
        {
            std::lock_guard lock(m_lock);
            if (!m_silent)
                for (char c : bytes) OnByte(uint8_t(c));
            out.swap(m_out);
        }
        if (!out.empty()) link->Write(out);
    }
}

void NovitusSim::OnByte(uint8_t b) {
    if (m_rx.empty()) {
        if (b != 0x1B) Violation("stray byte " + std::to_string(b));
        else m_rx.push_back(char(b));
        return;
    }
    m_rx.push_back(char(b));
    const size_t n = m_rx.size();
    if (n > 3 && b == '\\' && uint8_t(m_rx[n - 2]) == 0x1B) {
        // Cuts the two opening and two closing bytes: the 8 bytes of a framed "#v" leave "#vAA".
        // The test for n > 3 keeps n - 4 from wrapping below zero.
        const std::string body = m_rx.substr(2, n - 4);
        m_rx.clear();
        if (body.size() < 3 || Check(body.substr(0, body.size() - 2)) != body.substr(body.size() - 2)) {
            Violation("frame with a wrong check");
            return;
        }
        OnCommand(body.substr(0, body.size() - 2));
    }
}

void NovitusSim::Answer(const std::string& text, bool badCheck) {
    const bool corrupt = m_faults.TakeCorrupt();
    m_out += NovitusWire(text, badCheck || corrupt);
}

void NovitusSim::OnCommand(const std::string& t) {
    m_commands.push_back(t);
    if (t == "#v") {
        // The version answer goes without a valid check; the server takes it anyway.
        Answer("1#R/" + m_version + "/", true);
    } else if (t == "1$i") {
        Answer("1$I/0/0/NOV" + m_factory + "/");
    } else if (t == "19^e0/0/") {
        // The bit is printed in decimal, so a waiting question shows as "^e0/16/" and drops to 0
        // once it is fetched.
        Answer(Format("^e0/%d/", m_question.empty() || m_asked ? 0 : 0x10));
    } else if (t.rfind("10^e", 0) == 0 || t.rfind("11^e", 0) == 0 || t == "?d") {
        // Set-up and short commands: no answer.
    } else if (t == "^o1") {
        // This exact match has to come before the "^o" prefix below, which would take the request
        // for a reply.
        if (m_question.empty()) {
            Violation("question asked for with none pending");
            Answer("^o0/");
        } else {
            m_asked = true;
            Answer("^o" + m_question + "/");
        }
    } else if (t.rfind("^o", 0) == 0) {
        if (!m_asked) Violation("reply without a question: " + t);
        m_replies.push_back(t);
        m_question.clear();
        m_asked = false;
    } else if (t == "0?l") {
        Answer(Format("0?l0/0/0/0/%ld/", m_journal.empty() ? 0L : m_journal.rbegin()->first));
    } else if (t.rfind("0^kR", 0) == 0) {
        const long n = std::strtol(t.c_str() + 4, nullptr, 10);
        const auto it = m_journal.find(n);
        if (it == m_journal.end() || it->second.empty()) {
            Answer("^k2-1/");
            return;
        }
        m_cursorDoc = n;
        m_cursorRecord = 0;
        Answer("^k" + it->second[0]);
    } else if (t == "0^kN") {
        auto it = m_journal.find(m_cursorDoc);
        if (it == m_journal.end()) {
            Violation("next record without a record");
            Answer("^k2-1/");
            return;
        }
        // Steps through the document, then on to the next higher number. With two records in
        // document 5 and one in 7, "0^kR5" is followed by the second of 5, the first of 7, then
        // "^k2-1/". At the end m_cursorDoc stays, so a document added later with a higher number
        // is found by the next request.
        if (++m_cursorRecord >= it->second.size()) {
            ++it;
            if (it == m_journal.end()) {
                Answer("^k2-1/");
                return;
            }
            m_cursorDoc = it->first;
            m_cursorRecord = 0;
        }
        Answer("^k" + it->second[m_cursorRecord]);
    } else {
        Violation("unknown command " + t);
    }
}

}  // namespace sim
