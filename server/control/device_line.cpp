#include "server/control/device_line.h"

#include "common/client_socket.h"
#include "common/format.h"
#include "server/control/device_factory.h"
#include "server/device/cash_reg.h"
#include "server/sql/sql_records.h"
#include "server/transport/serial.h"
#include "server/transport/server_socket.h"

namespace {

DeviceLine SerialLine(const EquipmentRecord& row) {
    DeviceLine line;
    const std::string& name = row.portNumber;
    // A name the port cannot take, or one that leads to no device, opens nothing.
    if (name.empty() || name == CSerial::kVirtualPort || name.size() > CSerial::kMaxPortName) return line;
    const std::string path = SerialDevicePath(name);
    if (path.empty()) return line;
    line.name = SerialLineName(RealDevicePath(path));
    line.exclusive = true;
    return line;
}

DeviceLine ListenerLine(const EquipmentRecord& row, const CServerSocket& socket) {
    DeviceLine line;
    line.address = EqAddressText(row);
    const bool tcp = socket.tcpPort != 0;
    const int port = tcp ? socket.tcpPort : socket.udpPort;
    if (port == 0) return line;
    // TCP and UDP ports of one number are two. A UDP port shared by sockets each tied to its own
    // peer takes one line per peer.
    line.name = Format("5:%s:%d", tcp ? "tcp" : "udp", port);
    if (!tcp && socket.shareUdpPort) line.name += ":" + line.address;
    line.exclusive = true;
    return line;
}

}  // namespace

std::string SerialLineName(const std::string& deviceFile) { return "0:" + deviceFile; }

DeviceLine LineOfDevice(const EquipmentRecord& row, ICashReg& device) {
    switch (row.interface) {
    case 0:
        if (device.GetSerial()) return SerialLine(row);
        break;
    case 1:
        if (device.GetClientSocket()) {
            DeviceLine line;
            line.address = EqAddressText(row);
            line.name = Format("1:%s:%d", line.address.c_str(), row.baudRate);
            return line;
        }
        break;
    case 5:
        if (const CServerSocket* socket = device.GetServerSocket()) return ListenerLine(row, *socket);
        break;
    default:
        break;
    }
    return {};
}
