#pragma once
// Whether a serial link can carry a command now: a port whose thread has ended is closed first,
// and the virtual port of a switched-off device carries nothing.
#include "server/transport/serial.h"

namespace devkit {

inline bool SerialUsable(CSerial& port) {
    if (port.valid && port.threadEnded) port.Close();
    return port.open && !port.isVirtual;
}

}  // namespace devkit
