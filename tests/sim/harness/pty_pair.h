#pragma once
// A pseudo-terminal standing in for a serial cable: the code under test opens the slave path
// as its port; the simulator talks on the master. A pty carries no modem lines and keeps
// neither data bits nor the parity-enable flag (it is always 8 bits, no parity); the other
// line settings the port applied can be read back with SlaveTermios().
#include "tests/sim/harness/byte_link.h"

#include <string>
#include <termios.h>

namespace sim {

class PtyPair {
public:
    PtyPair();
    bool Valid() const { return m_master.Valid(); }
    const std::string& SlavePath() const { return m_slavePath; }
    ByteLink& Master() { return m_master; }
    // The termios the slave side has now (read through the master).
    termios SlaveTermios() const;
    // The device goes away: the slave sees a hang-up.
    void HangUp() { m_master.Close(); }

private:
    ByteLink m_master;
    std::string m_slavePath;
};

}  // namespace sim
