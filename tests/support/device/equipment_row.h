#pragma once
// One row of the equipment table as the tests arrange it; the server's number is filled in where
// the row is inserted.
#include <string>

struct EquipmentRow {
    int eqId = 0;
    int eqType = 0;
    int version = 0;
    int mode = 1;
    int interface = 0;          // 0 serial
    int netNumber = 0;
    std::string portNumber;     // a serial port name (COMn) or a network address
    int baudRate = 9600;
    int parity = 0;
    int dataBit = 8;
    int stopBit = 0;
    int flowControl = 0;
    std::string eqInfo;
    std::string factoryNumber;
    std::string compsw;
    int paymTermId = 0;
};

// A network device on loopback: the row keeps the four bytes of its address 127.b.c.d in parity,
// dataBit, stopBit and flowControl, and its port in baudRate.
inline void SetLoopbackPeer(EquipmentRow& row, int port, int b = 0, int c = 0, int d = 1) {
    row.parity = 127;
    row.dataBit = b;
    row.stopBit = c;
    row.flowControl = d;
    row.baudRate = port;
}

// A device the server listens for (interface 5) on `port`, over UDP or TCP, that only 127.0.0.1
// may reach.
inline EquipmentRow ListenerRow(int eqId, int eqType, bool udp, int port) {
    EquipmentRow row;
    row.eqId = eqId;
    row.eqType = eqType;
    row.mode = 0;
    row.interface = 5;
    row.portNumber = udp ? "UDP" : "TCP/IP";
    SetLoopbackPeer(row, port);
    return row;
}
