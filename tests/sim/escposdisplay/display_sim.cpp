/*
 * Turns the received bytes into the text on show: OnBytes keeps the raw stream in m_received and
 * applies clears and characters to m_screen, both under m_state, which the two getters also take.
 */
#include "tests/sim/escposdisplay/display_sim.h"

namespace sim {

DisplaySim::DisplaySim(PtyPair& pty) : DeviceEndpoint(pty) { Start(); }
DisplaySim::~DisplaySim() { Stop(); }

std::string DisplaySim::Screen() const {
    std::lock_guard lock(m_state);
    return m_screen;
}

std::string DisplaySim::Received() const {
    std::lock_guard lock(m_state);
    return m_received;
}

void DisplaySim::OnBytes(const std::string& bytes) {
    std::lock_guard lock(m_state);
    m_received += bytes;
    for (char c : bytes) {
        // The flag outlives the call, so an ESC ending one read still pairs with the first byte of
        // the next.
        if (m_escape) {
            m_escape = false;
            if (c == '@') m_screen.clear();
            else Violation("an ESC sequence the display does not know");
        } else if (c == '\x1B') {
            m_escape = true;
        } else if (c == '\f') {
            m_screen.clear();
        } else {
            m_screen.push_back(c);
        }
    }
}

}  // namespace sim
