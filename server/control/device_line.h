#pragma once
// The line of a device: what its link takes up, so what two devices may or may not use at once
// (and which register was last heard there, for the log). Formed when the device is made, from
// its row and the link the device names:
//  - a serial port: the device file its name leads to through the Ports key, links followed: two
//    names of one device are one line, a name mapped to another device is another line. The name
//    is resolved again at every open of the port, and the line follows (line_holds.h, MoveLine);
//  - a client socket: the peer's address and port. Each socket has a local port of its own, so
//    the peer's answers reach the socket that asked: rows may share the line (two rows of one
//    payment terminal);
//  - a listener: the port it listens on and its protocol (TCP and UDP ports of one number are two
//    lines), whoever calls. A UDP port that several sockets share, each tied to one peer (registers
//    that talk from one port number), is one line per peer: the port and the peer.
// Serial ports and listeners take the line for themselves: the device that has one open holds it,
// live or ending (server/control/line_holds.h). A client line is held only by a device that ends.
#include <string>

class ICashReg;
struct EquipmentRecord;

struct DeviceLine {
    std::string name;          // ICashReg::Line; empty for a device without a line of its own
    bool exclusive = false;    // held by the device that has it, live or ending
    std::string address;       // a network row's address text
};

// The line of a serial port that opens `deviceFile` (its links followed).
std::string SerialLineName(const std::string& deviceFile);

// The line of `device`, made from `row`: by the row's interface and the link the device names for
// it (none for a virtual or unnamed serial port, a name that leads nowhere, a folder, a printer).
DeviceLine LineOfDevice(const EquipmentRecord& row, ICashReg& device);
