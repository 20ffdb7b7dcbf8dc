#pragma once
// Whether a serial link can carry a command now: a port whose thread has ended does not (the
// thread that holds the device closes it), and the virtual port of a switched-off device carries
// nothing.
#include "server/transport/serial.h"

namespace devkit {

inline bool SerialUsable(CSerial& port) { return port.Usable(); }

}  // namespace devkit
