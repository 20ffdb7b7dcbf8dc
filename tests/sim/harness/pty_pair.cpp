#include "tests/sim/harness/pty_pair.h"

#include <fcntl.h>
#include <chrono>
#include <stdlib.h>
#include <sys/ioctl.h>

namespace sim {

PtyPair::PtyPair() {
    int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    ByteLink master(fd);
    char name[128];
    if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0) return;
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);  // no echo or line editing before the port sets its own mode
        ::tcsetattr(fd, TCSANOW, &t);
    }
    m_master = std::move(master);
    m_slavePath = name;
}

bool PtyPair::WatchSlave() {
    if (!m_slave.Valid() && !m_slavePath.empty())
        m_slave.Reset(::open(m_slavePath.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    return m_slave.Valid();
}

int PtyPair::UnreadBySlave() const {
    int unread = -1;
    if (!m_slave.Valid() || ::ioctl(m_slave.Get(), TIOCINQ, &unread) != 0) return -1;
    return unread;
}

bool PtyPair::CutLine() {
    UniqueFd slave(::open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!slave.Valid() || ::ioctl(slave.Get(), TIOCVHANGUP) != 0) return false;
    m_slave.Reset();
    m_master.ReadUntilQuiet(std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
    return true;
}

bool PtyPair::CanCutLines() {
    PtyPair probe;
    return probe.Valid() && probe.CutLine();
}

termios PtyPair::SlaveTermios() const {
    termios t{};
    ::tcgetattr(m_master.Fd(), &t);
    return t;
}

PtyParity PtyPair::SlaveParity() const {
    const tcflag_t c = SlaveTermios().c_cflag;
    if (c & CMSPAR) return (c & PARODD) ? PtyParity::Mark : PtyParity::Space;
    return (c & PARODD) ? PtyParity::Odd : PtyParity::NoneOrEven;
}

}  // namespace sim
