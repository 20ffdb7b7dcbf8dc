#pragma once
// A device protocol that carries one conversation over a serial port or a network socket, as
// the equipment row says (interface 0 or 1). The port's events (ISerialEvents) and the socket's
// (CClientSocket) come to the same overrides: OnReceive, OnError and OnTimeout have one
// signature in both, so the protocol class writes its receiver once.
//
// The device class owns the serial port as its last member and hands it in here. The socket is
// a base: the device's destructor calls Shutdown() first, so its event thread has ended before
// anything it calls is gone.
#include <string_view>

#include "common/client_socket.h"
#include "server/transport/serial.h"

namespace devkit {

class CDualLink : public ISerialEvents, public CClientSocket {
public:
    enum class Kind { Serial, Tcp, Udp };

    // port: the device's own, not yet constructed when this runs; it is only kept here.
    CDualLink(Kind kind, CSerial& port) : linkKind(kind), m_port(port) {}

    // The socket (TCP or UDP) with the reachability check allowed.
    bool Open() override;

    bool Network() const { return linkKind != Kind::Serial; }
    CSerial* SerialPart() { return Network() ? nullptr : &m_port; }
    CClientSocket* SocketPart() { return Network() ? this : nullptr; }

    const Kind linkKind;

protected:
    // Over TCP the connection must stand, or the peer must answer the reachability check and the
    // connection be made now; the other links are always ready to try.
    bool Reach();
    // The bytes on the link: serial write, TCP send or a datagram to the UDP peer.
    bool Transmit(std::string_view bytes);
    // Ends the socket's event thread and closes it.
    void Shutdown() { Destroy(); }

private:
    CSerial& m_port;
};

}  // namespace devkit
