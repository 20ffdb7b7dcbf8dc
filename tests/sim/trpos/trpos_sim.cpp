/*
 * Plays a card terminal over TCP. Serve accepts connections on one thread and gives each its own
 * handler thread, where Handle reads a length-prefixed request, has Parse check it, records it,
 * takes the next scripted reply, passes the gate and sends what Answer builds. The script, the
 * recorded requests and the journal are shared under m_lock, which is held for short steps and
 * never while waiting for the gate or the peer.
 */
#include "tests/sim/trpos/trpos_sim.h"

#include <cstdio>

namespace sim {

namespace {

// Empty text does not count as digits.
bool AllDigits(const std::string& s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

// One answer item; lengths above 127 take the 0x81/0x82 forms.
void Item(std::string& out, uint16_t tag, const std::string& value) {
    // Two-byte tags go high byte first: 0x9F06 is sent as 9F 06.
    if (tag > 0xFF) out.push_back(char(tag >> 8));
    out.push_back(char(tag & 0xFF));
    // A length of 100 is sent as 64, 200 as 81 C8 and 300 as 82 01 2C. Two length bytes are the
    // most used here, so a value must stay below 65536 bytes.
    if (value.size() < 128) {
        out.push_back(char(value.size()));
    } else if (value.size() < 256) {
        out.push_back(char(0x81));
        out.push_back(char(value.size()));
    } else {
        out.push_back(char(0x82));
        out.push_back(char(value.size() >> 8));
        out.push_back(char(value.size() & 0xFF));
    }
    out += value;
}

// Puts the length in front as two bytes, high byte first and not counting themselves: 300 bytes of
// items start with 01 2C.
std::string Framed(const std::string& items) {
    return std::string{char(items.size() >> 8), char(items.size() & 0xFF)} + items;
}

}  // namespace

const char* const TRPosSim::kDayMonth = "0503";
const char* const TRPosSim::kHourMinute = "1415";

TRPosSim::TRPosSim(unsigned terminal) : m_terminal(terminal) {
    // Started in the body, when the members that Serve uses have all been constructed.
    m_thread = std::thread([this] { Serve(); });
}

TRPosSim::~TRPosSim() {
    // The flag goes up first so that the accept loop ends and waits given m_stop can notice it.
    // The accepting thread is joined before the handlers because it is the one that adds to
    // m_handlers.
    m_stop = true;
    m_gate.Release();
    m_thread.join();
    for (std::thread& t : m_handlers) t.join();
}

void TRPosSim::Script(std::vector<Reply> replies) {
    std::lock_guard lock(m_lock);
    // Replaces whatever is left of an earlier script. Once the script runs out, Handle uses a
    // default Reply, which approves.
    m_script.assign(replies.begin(), replies.end());
}

std::vector<TRPosRequest> TRPosSim::Requests() const {
    std::lock_guard lock(m_lock);
    return m_requests;
}

std::map<uint64_t, std::string> TRPosSim::Journal() const {
    std::lock_guard lock(m_lock);
    return m_journal;
}

void TRPosSim::Serve() {
    while (!m_stop) {
        // The short timeout bounds how long the loop takes to notice m_stop.
        ByteLink link = m_listener.Accept(milliseconds(50));
        if (link.Valid()) m_handlers.emplace_back([this, l = std::move(link)]() mutable { Handle(std::move(l)); });
    }
}

// Walks tag, length and value, with index as the position the next item must fit; an unknown,
// repeated or misplaced item fails the whole request.
bool TRPosSim::Parse(const std::string& body, TRPosRequest& r) {
    size_t at = 0;
    int index = 0;
    while (at < body.size()) {
        if (at + 2 > body.size()) return false;
        const uint8_t tag = uint8_t(body[at]);
        const size_t length = uint8_t(body[at + 1]);
        // Requests use the one-byte length form, and the value has to lie wholly inside the body.
        if (length >= 0x80 || at + 2 + length > body.size()) return false;
        const std::string v = body.substr(at + 2, length);
        at += 2 + length;
        // Items in their order: the fixed three, then the optional flag and amount.
        if (index == 0 && tag == 0x01 && length == 3) {
            r.command = v;
        } else if (index == 1 && tag == 0x02 && length == 2 && AllDigits(v)) {
            r.terminal = unsigned(std::stoul(v));
        } else if (index == 2 && tag == 0x03 && length == 10 && AllDigits(v)) {
            r.ern = v;
        } else if (index == 3 && tag == 0x1A && length == 1 && v[0] >= 1 && v[0] <= 15) {
            r.flag = v[0];
        } else if (index >= 3 && index <= 4 && tag == 0x04 && length == 12 && AllDigits(v) && v != std::string(12, '0')) {
            r.amount = v;
            // The amount may come fourth or, after a flag, fifth. Either way index moves past the
            // last position, so nothing may follow it.
            index = 4;
        } else {
            return false;
        }
        ++index;
    }
    if (index < 3) return false;
    // A purchase needs an amount, a journal request takes neither flag nor amount, SRV takes no
    // amount, and VOI may come with or without one.
    if (r.command != "PUR" && r.command != "VOI" && r.command != "SRV" && r.command != "JRN") return false;
    if (r.command == "JRN" && (r.flag != 0 || !r.amount.empty())) return false;
    if (r.command == "SRV" && !r.amount.empty()) return false;
    if (r.command == "PUR" && r.amount.empty()) return false;
    return true;
}

void TRPosSim::Handle(ByteLink link) {
    const std::string head = link.ReadExactly(2, milliseconds(2000));
    if (head.size() < 2) {
        m_violations->Report("connection without a request");
        return;
    }
    const size_t length = size_t(uint8_t(head[0])) << 8 | uint8_t(head[1]);
    const std::string body = link.ReadExactly(length, milliseconds(2000));
    TRPosRequest r;
    r.bytes = head + body;
    if (body.size() != length || !Parse(body, r)) {
        m_violations->Report("malformed request");
        return;
    }
    // Recorded, but still answered, so the exchange goes on.
    if (r.terminal != m_terminal) m_violations->Report("request for terminal " + std::to_string(r.terminal));
    Reply reply;
    {
        // Recording and taking the reply share one lock, so scripted replies are dealt out in the
        // order of Requests().
        std::lock_guard lock(m_lock);
        m_requests.push_back(r);
        if (!m_script.empty()) {
            reply = m_script.front();
            m_script.pop_front();
        }
    }
    // Counted before the gate may hold it: a test that saw it held finds it among the requests.
    const bool alone = m_gate.Open(r.command + " " + r.ern + " " + r.amount);
    if (alone && !m_gate.WaitTurn(link, m_stop)) {
        // The server gave up waiting: the terminal never carried the request out.
        m_gate.Close();
        return;
    }
    std::string answer;
    {
        std::lock_guard lock(m_lock);
        // Runs before the hang-up and silence cases, so an operation whose answer never arrives is
        // still in the journal if the reply approves it.
        answer = Answer(r, reply);
    }
    if (reply.hangUp) {
        m_gate.Close();
        return;
    }
    if (reply.silence) {
        // A silent terminal keeps the request until the server hangs up.
        m_gate.WaitHangUp(link, m_stop, false);
        m_gate.Close();
        return;
    }
    // Done with the request before the answer goes: the server may send the next one on reading it.
    m_gate.Close();
    if (reply.split)
        link.WriteSplit(answer, reply.split, milliseconds(20));
    else
        link.Write(answer);
    m_gate.WaitHangUp(link, m_stop, true);
}

// Under m_lock: carries the operation out in the journal and builds the answer.
std::string TRPosSim::Answer(const TRPosRequest& r, const Reply& reply) {
    // Ten digits fit easily into 64 bits. Leading zeros vanish, so "0000000042" is journal key 42.
    const uint64_t ern = std::stoull(r.ern);
    Reply out = reply;
    // Answered from the journal, whatever approval and code the script gave.
    if (r.command == "JRN") {
        const bool known = m_journal.count(ern) != 0;
        out.approval = known ? 'Y' : 'N';
        out.code = known ? "00" : "B4";
    } else if ((out.approval == 'Y' || (out.approval == 0 && out.code == "00")) || out.lostAtHost) {
        // The operation counts as carried out here: approved, or code "00" without an approval
        // item, or lost at the host. SRV with flag 2 empties the journal and other SRV requests
        // leave it alone; a later operation with the same number replaces the earlier one.
        if (r.command == "SRV" && r.flag == 2)
            m_journal.clear();
        else if (r.command != "SRV")
            m_journal[ern] = r.command + " " + r.amount;
    }
    // Comes after the journal update, so the answer denies what the journal has kept.
    if (out.lostAtHost) {
        out.approval = 0;
        out.code = "TT";
    }
    std::string items;
    Item(items, 0x81, r.command);
    char terminal[8];
    std::snprintf(terminal, sizeof terminal, "%02u", out.terminal >= 0 ? unsigned(out.terminal) : m_terminal);
    Item(items, 0x82, terminal);
    Item(items, 0x83, out.ern.empty() ? r.ern : out.ern);
    // A scripted amount wins over the request's own; with neither, the item is left out.
    if (!out.amount.empty())
        Item(items, 0x84, out.amount);
    else if (!r.amount.empty())
        Item(items, 0x84, r.amount);
    Item(items, 0x8D, kDayMonth);
    Item(items, 0x8E, kHourMinute);
    Item(items, 0x9F06, "A0000000031010");
    Item(items, 0x9B, out.code);
    if (out.approval) Item(items, 0xA1, std::string(1, out.approval));
    if (!out.message.empty()) Item(items, 0xA0, out.message);
    if (!out.slip.empty()) Item(items, 0x9C, out.slip);
    return Framed(items);
}

}  // namespace sim
