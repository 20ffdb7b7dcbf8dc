#pragma once
// Network peers on loopback for transport and device tests.
#include "tests/sim/harness/byte_link.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>

namespace sim {

// A TCP server the code under test connects to.
class TcpListenerPeer {
public:
    // port 0 takes a free one; address is a loopback address.
    explicit TcpListenerPeer(int port = 0, const char* address = "127.0.0.1", int backlog = 16);
    bool Valid() const { return m_fd.Valid(); }
    int Port() const { return m_port; }
    // The next connection, or an invalid link when none comes within `limit`.
    ByteLink Accept(milliseconds limit = milliseconds(5000));

private:
    ByteLink m_fd;
    int m_port = 0;
};

// A TCP server whose accept queue is full: connection attempts to it get no answer at all
// (their SYN is dropped), as with a host that is down.
class SilentTcpPeer {
public:
    SilentTcpPeer();
    int Port() const { return m_listener.Port(); }

private:
    TcpListenerPeer m_listener;
    ByteLink m_queued[4];
};

// A port where nothing listens: connecting is refused at once.
int RefusingTcpPort();

// A client of a server under test. receiveBuffer > 0 makes the socket's receive buffer small,
// for a client that stops reading; source binds the client to that loopback address.
ByteLink TcpConnect(int port, const char* address = "127.0.0.1", int receiveBuffer = 0,
                    const char* source = nullptr);

// A UDP endpoint bound to a loopback address.
class UdpPeer {
public:
    // share: the fixed port may also be bound by the code under test on the wildcard address (a
    // link that talks from the device's own port number); both sides then allow the share.
    explicit UdpPeer(const char* address = "127.0.0.1", int port = 0, bool share = false);
    bool Valid() const { return m_fd.Valid(); }
    int Port() const { return m_port; }
    bool SendTo(const std::string& bytes, int port, const char* address = "127.0.0.1");
    // One datagram within `limit` ("" when none); fromPort gets its sender's port.
    std::string Receive(milliseconds limit = milliseconds(5000), int* fromPort = nullptr);

private:
    ByteLink m_fd;
    int m_port = 0;
};

sockaddr_in LoopbackAddress(int port, const char* address = "127.0.0.1");

}  // namespace sim
