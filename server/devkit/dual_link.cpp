#include "server/devkit/dual_link.h"

namespace devkit {

bool CDualLink::Open() {
    switch (linkKind) {
    case Kind::Serial: return false;  // the port opens through the device's CSerial
    case Kind::Tcp: return Create(kModeTcp | kModeIcmp);
    case Kind::Udp: return Create(kModeUdp | kModeIcmp);
    }
    return false;
}

// The reachability check guards the connect (a dead host would hold it for its whole time-out);
// a standing connection answers for itself, and a ping per request would double its cost.
bool CDualLink::Reach() {
    if (linkKind != Kind::Tcp || state == kConnected) return true;
    return Ping() && Connect();
}

bool CDualLink::Transmit(std::string_view bytes) {
    switch (linkKind) {
    case Kind::Serial: return m_port.Write(bytes.data(), bytes.size());
    case Kind::Tcp: return Send(bytes.data(), bytes.size());
    case Kind::Udp: return SendTo(bytes.data(), bytes.size());
    }
    return false;
}

}  // namespace devkit
