#pragma once
// A serial port on a pseudo-terminal of the harness's own, for links whose only sign of taking a
// frame is what they write back (an ACK for a checked frame), and for links that answer only a
// command of their own, which needs a port that works. What the link writes is read back from
// the terminal's master; nothing is ever written to it, so the port's thread reads nothing.
// One per process: the port is named through a registry of a private folder.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/registry.h"
#include "platform/unique_fd.h"
#include "server/transport/serial.h"

namespace fuzz {

class WrittenPort {
public:
    WrittenPort() {
        char dir[] = "/tmp/ravlen-fuzz-port-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        m_root = dir;
        ::setenv("RAVLEN_ROOT", m_root.c_str(), 1);
        m_master.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        char name[128];
        if (!m_master.Valid() || ::grantpt(m_master.Get()) != 0 || ::unlockpt(m_master.Get()) != 0 ||
            ::ptsname_r(m_master.Get(), name, sizeof name) != 0 ||
            RegSetString(RegHive::LocalMachine, kSerialPortsKey, "COM9", name) != RegStatus::Ok)
            std::abort();
        m_port.SetPortSettings("COM9", 9600, 0, 8, 0, 0);
        if (!m_port.Open()) std::abort();
    }
    ~WrittenPort() {
        m_port.Close();
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    WrittenPort(const WrittenPort&) = delete;
    WrittenPort& operator=(const WrittenPort&) = delete;

    CSerial& Port() { return m_port; }

    // What the link wrote since the last call.
    std::string Take() {
        std::string out;
        char buffer[512];
        for (ssize_t n; (n = ::read(m_master.Get(), buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
        return out;
    }

private:
    std::string m_root;
    UniqueFd m_master;
    CSerial m_port;
};

}  // namespace fuzz
