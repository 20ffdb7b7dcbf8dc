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
    line.devicePath = SerialDevicePath(name);
    if (line.devicePath.empty()) return line;
    line.name = "0:" + RealDevicePath(line.devicePath);
    line.exclusive = true;
    return line;
}

DeviceLine ListenerLine(const EquipmentRecord& row, const CServerSocket& socket) {
    DeviceLine line;
    line.address = EqAddressText(row);
    const int port = socket.tcpPort ? socket.tcpPort : socket.udpPort;
    if (port == 0) return line;
    // A UDP port shared by sockets each tied to its own peer takes one line per peer.
    if (socket.tcpPort == 0 && socket.shareUdpPort)
        line.name = Format("5:%d:%s", port, line.address.c_str());
    else
        line.name = Format("5:%d", port);
    line.exclusive = true;
    return line;
}

}  // namespace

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
