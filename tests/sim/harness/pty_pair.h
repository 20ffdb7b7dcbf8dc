#pragma once
// A pseudo-terminal standing in for a serial cable: the code under test opens the slave path
// as its port; the simulator talks on the master. A pty carries no modem lines and keeps
// neither data bits nor the parity-enable flag (it is always 8 bits, no parity); the other
// line settings the port applied can be read back with SlaveTermios().
//
// Parity as a protocol signal (devices that tell address from data by MARK and SPACE parity):
// the pty clears PARENB but keeps CMSPAR and PARODD as the port set them, so the simulator reads
// the phase from the slave's termios (SlaveParity) right after the bytes arrive. The port
// applies its parity before it writes, and changes it again only after the simulator has
// answered (or after its own silence time-out), so the parity read after a read is the parity
// the bytes were sent with.
#include "platform/unique_fd.h"
#include "tests/sim/harness/byte_link.h"

#include <string>
#include <termios.h>

namespace sim {

// Parity as the slave's termios shows it. None and even cannot be told apart on a pty.
enum class PtyParity { NoneOrEven, Odd, Mark, Space };

class PtyPair {
public:
    PtyPair();
    bool Valid() const { return m_master.Valid(); }
    const std::string& SlavePath() const { return m_slavePath; }
    ByteLink& Master() { return m_master; }
    // The termios the slave side has now (read through the master).
    termios SlaveTermios() const;
    PtyParity SlaveParity() const;
    // The device goes away: the slave sees a hang-up.
    void HangUp() { m_master.Close(); }
    // The line goes dead and comes back on the same device (a cable pulled and put back): every
    // open of the slave side sees a hang-up, the master stays, and the slave opens again at the
    // same path; what the port wrote before is dropped. False when the system does not permit
    // it (it needs CAP_SYS_ADMIN).
    bool CutLine();
    // Whether CutLine is permitted here (a test that needs it skips otherwise).
    static bool CanCutLines();
    // Opens the slave for the simulator as well, before the code under test opens its port (and
    // claims it for itself alone), so that UnreadBySlave can see into the port's input queue.
    bool WatchSlave();
    // Bytes the master wrote that the port has not read yet; -1 unless the slave is watched.
    int UnreadBySlave() const;

private:
    ByteLink m_master;
    std::string m_slavePath;
    UniqueFd m_slave;
};

}  // namespace sim
