/*
 * Plays a payment terminal on a loopback address: one thread receives the server's UDP datagrams,
 * checks them and replies from a script, or with an approval once the script is empty. Serve
 * passes a datagram to Handle, which records it and decides whether it starts a new operation;
 * AnswerCurrent then picks the answer, may first deliver a slip to the server over TCP, and
 * replies. The script and the records are shared with the test's thread under m_lock. Through
 * m_gate a test can hold answers back, and Serve sends the held one after the release.
 */
#include "tests/sim/yarus_p2100/yarus_sim.h"

#include <chrono>
#include <cstdio>
#include <random>

namespace sim {

namespace {

uint64_t Little(const std::string& b, size_t at, int n) {
    uint64_t v = 0;
    // The cast to uint8_t stops bytes from 0x80 up from being sign-extended over the higher ones.
    // Bytes 39 30 give 0x3039, or 12345.
    for (int i = 0; i < n; ++i) v |= uint64_t(uint8_t(b[at + i])) << (8 * i);
    return v;
}

void PutLittle(std::string& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

bool KnownOperation(int op) { return op == 0 || op == 1 || op == 4 || op == 240 || op == 241; }
bool MoneyOperation(int op) { return op == 0 || op == 1 || op == 4; }

}  // namespace

const std::string YarusSim::kApprovalData = "AUTH00004711";

YarusSim::YarusSim(std::string address, bool penny)
    : m_address(std::move(address)), m_penny(penny), m_udp(m_address.c_str(), 5757) {
    if (m_udp.Valid()) m_thread = std::thread([this] { Serve(); });
}

std::unique_ptr<YarusSim> YarusSim::OnOwnAddress(bool penny) {
    std::random_device rd;
    std::unique_ptr<YarusSim> sim;
    for (int attempt = 0; attempt < 20 && !(sim && sim->Valid()); ++attempt) {
        const std::string address = "127." + std::to_string(1 + rd() % 250) + "." + std::to_string(rd() % 250) + "." +
                                    std::to_string(2 + rd() % 250);
        sim = std::make_unique<YarusSim>(address, penny);
    }
    return sim;
}

std::array<int, 3> YarusSim::AddressBytes() const {
    std::array<int, 3> bytes{};
    std::sscanf(m_address.c_str(), "127.%d.%d.%d", &bytes[0], &bytes[1], &bytes[2]);
    return bytes;
}

YarusSim::~YarusSim() {
    // The flag goes first, then the gate is released, then the join; Serve sees the flag after its
    // current round, whose receive waits at most 20 ms.
    m_stop = true;
    m_gate.Release();
    if (m_thread.joinable()) m_thread.join();
}

void YarusSim::Script(std::vector<Answer> answers) {
    std::lock_guard lock(m_lock);
    m_script.assign(answers.begin(), answers.end());
}

std::vector<YarusDatagram> YarusSim::Datagrams() const {
    std::lock_guard lock(m_lock);
    return m_datagrams;
}

std::vector<YarusOperation> YarusSim::Done() const {
    std::lock_guard lock(m_lock);
    return m_done;
}

bool YarusSim::SendSlip(const std::string& message, const std::string& source) {
    ByteLink link = TcpConnect(m_serverPort, "127.0.0.1", 0, (source.empty() ? m_address : source).c_str());
    if (!link.Valid()) return false;
    if (!link.Write(message + '\x04')) return false;
    // The server confirms a slip by sending the closing 0x04 back within a second; anything else
    // counts as not delivered.
    return link.ReadExactly(1, milliseconds(1000)) == "\x04";
}

void YarusSim::Serve() {
    while (!m_stop) {
        int fromPort = 0;
        std::string bytes = m_udp.Receive(milliseconds(20), &fromPort);
        if (!bytes.empty()) Handle(bytes, fromPort);
        // An answer the test held goes once it lets the answers go, to the operation's last datagram.
        if (m_held && !m_gate.Held()) {
            m_held = false;
            AnswerCurrent(m_heldSequence, m_heldPort);
        }
    }
}

bool YarusSim::Check(const std::string& bytes, YarusDatagram& d) {
    // A full request is 4 + 8 + 1 + 4 + 2 = 19 bytes; a repeat has only the sequence and the UN.
    // Another size is the sole case that returns false, so such a datagram is neither recorded nor
    // answered; other deviations are reported and still answered.
    if (bytes.size() != 19 && bytes.size() != 12) {
        m_violations->Report("datagram of " + std::to_string(bytes.size()) + " bytes");
        return false;
    }
    d.bytes = bytes;
    d.sequence = uint32_t(Little(bytes, 0, 4));
    d.un = Little(bytes, 4, 8);
    // The first datagram may carry any number. After a gap the new number becomes the base, so one
    // jump is reported once.
    if (m_haveSequence && d.sequence != m_lastSequence + 1)
        m_violations->Report("sequence " + std::to_string(d.sequence) + " after " + std::to_string(m_lastSequence));
    m_haveSequence = true;
    m_lastSequence = d.sequence;
    if (bytes.size() == 12) {
        if (!m_repeatAllowed) m_violations->Report("a repeat without an ask-again answer");
        else if (d.un != m_current.un) m_violations->Report("a repeat with another UN");
        return true;
    }
    d.operation = uint8_t(bytes[12]);
    d.amount = int32_t(uint32_t(Little(bytes, 13, 4)));
    d.currency = uint16_t(Little(bytes, 17, 2));
    if (!KnownOperation(d.operation)) m_violations->Report("operation " + std::to_string(d.operation));
    if (MoneyOperation(d.operation)) {
        if (d.currency != (m_penny ? 933 : 974)) m_violations->Report("currency " + std::to_string(d.currency));
    } else if (d.amount != 0 || d.currency != 0) {
        m_violations->Report("amount or currency with operation " + std::to_string(d.operation));
    }
    return true;
}

void YarusSim::Handle(const std::string& bytes, int fromPort) {
    YarusDatagram d;
    bool alone = true;
    {
        std::lock_guard lock(m_lock);
        if (!Check(bytes, d)) return;
        m_datagrams.push_back(d);
        if (d.operation >= 0) {
            // The same request sent again while its operation is open is not a new operation, so
            // the gate is not opened a second time.
            const bool again = m_open && d.un == m_current.un && d.operation == m_current.operation &&
                               d.amount == m_current.amount && d.currency == m_current.currency;
            if (!again) {
                // The terminal works on one operation at a time: another one now is a second
                // request on its line.
                const std::string what = "operation " + std::to_string(d.operation) + " of " +
                                         std::to_string(d.amount) + " under UN " + std::to_string(d.un);
                // The gate hears of the new operation while the former is still open, and only
                // then is the former closed.
                alone = m_gate.Open(what);
                if (m_open) m_gate.Close();
                m_open = true;
            }
            m_current = d;
        }
    }
    if (alone && m_gate.Held()) {
        // Only the latest datagram's sequence and port are kept, so several arriving during a hold
        // get one answer, to the last.
        m_held = true;
        m_heldSequence = d.sequence;
        m_heldPort = fromPort;
        return;
    }
    AnswerCurrent(d.sequence, fromPort);
}

void YarusSim::AnswerCurrent(uint32_t sequence, int fromPort) {
    Answer a;
    uint64_t un = 0;
    {
        std::lock_guard lock(m_lock);
        if (!m_script.empty()) {
            a = m_script.front();
            m_script.pop_front();
        } else {
            a.data = kApprovalData;
        }
        m_repeatAllowed = a.kind == Answer::Status && a.status == 1;
        // An operation counts as done only with status 2 under its own UN; with otherUn set the
        // reply carries UN + 1 and nothing is entered.
        if (a.kind == Answer::Status && a.status == 2 && !a.otherUn) {
            m_done.push_back({m_current.operation, m_current.amount, m_current.currency});
            m_repeatAllowed = false;
        }
        un = m_current.un;
        // Done with the operation unless the server is to ask again; a datagram left unanswered
        // is lost, and the server sends its operation again.
        if (!m_repeatAllowed && m_open) {
            m_open = false;
            m_gate.Close();
        }
    }
    // A silent answer has still used up its script entry and closed the operation.
    if (a.kind == Answer::Silence) return;
    if (!a.slip.empty() && !SendSlip(a.slip)) m_violations->Report("slip not acknowledged");
    if (a.delayMs > 0) std::this_thread::sleep_for(milliseconds(a.delayMs));
    std::string out;
    PutLittle(out, sequence, 4);
    // A raw answer replaces all that follows the sequence number, which still matches the datagram
    // being answered.
    if (a.kind == Answer::Raw) {
        out += a.raw;
    } else {
        out.push_back(char(a.status));
        PutLittle(out, a.otherUn ? un + 1 : un, 8);
        out += a.data;
    }
    m_udp.SendTo(out, fromPort, "127.0.0.1");
}

}  // namespace sim
