#pragma once
// A device protocol that carries one conversation over a serial port or a network socket, as
// the equipment row says (interface 0 or 1). Both bases hand their events to the same
// overrides (OnReceive, OnError and OnTimeout have one signature in both), so the protocol class
// writes its receiver once. The final class calls Shutdown() first in its destructor, so neither
// the port thread nor the socket thread can reach a half-destroyed object.
#include <string_view>

#include "common/client_socket.h"
#include "server/transport/serial.h"

namespace devkit {

class CDualLink : public CSerial, public CClientSocket {
public:
    enum class Kind { Serial, Tcp, Udp };

    explicit CDualLink(Kind kind) : linkKind(kind) {}

    // One Open for both bases: the serial port, or the socket (TCP or UDP) with the
    // reachability check allowed.
    bool Open() override;

    bool Network() const { return linkKind != Kind::Serial; }
    CSerial* SerialPart() { return Network() ? nullptr : this; }
    CClientSocket* SocketPart() { return Network() ? this : nullptr; }

    const Kind linkKind;

protected:
    // Over TCP the connection must stand, or the peer must answer the reachability check and the
    // connection be made now; the other links are always ready to try.
    bool Reach();
    // The bytes on the link: serial write, TCP send or a datagram to the UDP peer.
    bool Transmit(std::string_view bytes);
    // Ends both threads and closes both links.
    void Shutdown();
};

}  // namespace devkit
