#pragma once
// The control server of a test on a loopback port, opened by the server's own start function.
#include <memory>

class CRegConfig;
class CSServerSocket;

// A TCP and UDP port that nothing listens on, outside the range the system hands to outgoing
// connections (which could take a port between this choice and the listener's bind).
int ListenablePort();

// The control server on a free port (written to *port); null when twenty ports were all taken.
std::unique_ptr<CSServerSocket> OpenControlServerOnFreePort(CRegConfig& config, int* port);
