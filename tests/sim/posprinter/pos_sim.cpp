/*
 * Parses the printer's byte stream into a list of bills and records a violation for bytes that
 * break the protocol. OnBytes appends what came to m_pending and runs Take until the buffer is
 * empty or its front holds an unfinished command, so a command may be split over several calls.
 * ESC @ opens a new bill, and the commands and lines after it go to the last bill in the list.
 * Bills returns a copy under the same m_state lock that OnBytes holds while parsing.
 */
#include "tests/sim/posprinter/pos_sim.h"

#include "common/text.h"

namespace sim {

// Start and Stop are called here and not left to the base class, because the OnBytes override and
// the members it fills exist only between this constructor and this destructor.
PosSim::PosSim(PtyPair& pty) : DeviceEndpoint(pty) { Start(); }
PosSim::~PosSim() { Stop(); }

std::vector<PosBill> PosSim::Bills() const {
    std::lock_guard lock(m_state);
    return m_bills;
}

void PosSim::OnBytes(const std::string& bytes) {
    std::lock_guard lock(m_state);
    m_pending += bytes;
    while (!m_pending.empty() && Take()) {
    }
}

bool PosSim::Take() {
    const char c = m_pending[0];
    if (c == '\x1B') {
        if (m_pending.size() < 2) return false;
        const char cmd = m_pending[1];
        // An unknown command counts as two bytes, so parsing goes on behind it and its arguments,
        // if it has some, are read as text.
        size_t size = cmd == '@' ? 2 : cmd == 'a' || cmd == 'm' ? 3 : cmd == 'p' ? 5 : 2;
        if (m_pending.size() < size) return false;
        if (cmd != '@' && m_bills.empty()) Violation("a command before the printer was reset");
        if (cmd == '@') {
            m_bills.emplace_back();
        } else if (cmd == 'a') {
            if (m_pending[2] != '0' && m_pending[2] != '1') Violation("an alignment the printer does not know");
            m_align = m_pending[2] == '1' ? '|' : '<';
        } else if (cmd == 'm') {
            // A cut needs two bare LFs before it. After an aligned line, "Tea" LF LF LF, the first
            // LF ends the line and sets m_blank to 0, the next two bring it to 2.
            if (m_pending[2] != '\0' || m_blank < 2) Violation("a cut without its paper feed");
            if (!m_bills.empty()) m_bills.back().cut = true;
        } else if (cmd == 'p') {
            if (m_pending.substr(2, 3) != "0\xFF\xFF") Violation("a drawer pulse the printer does not know");
            if (!m_bills.empty()) ++m_bills.back().signals;
        } else {
            Violation("an ESC command the printer does not know");
        }
        m_pending.erase(0, size);
        return true;
    }
    if (c == '\n') {
        if (m_align) {
            if (!m_bills.empty()) m_bills.back().lines.push_back(m_align + Cp866ToCp1251(m_line));
            m_blank = 0;
        } else {
            ++m_blank;  // the feed before a cut
        }
        // An alignment holds for one line only, so the next LF without a new ESC a counts as feed.
        m_align = 0;
        m_line.clear();
        m_pending.erase(0, 1);
        return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) Violation("a control byte inside a line");
    if (!m_align) Violation("text without its alignment");
    m_line.push_back(c);
    m_pending.erase(0, 1);
    return true;
}

}  // namespace sim
