/*
 * Finds a port that is free for both TCP and UDP by binding trial sockets, then opens the control
 * server on it, drawing a new port when that fails.
 */
#include "tests/support/control/control_port.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <random>

#include "platform/unique_fd.h"
#include "server/control/s_server_socket.h"
#include "server/service/server.h"

namespace {

bool Bindable(int type, int port) {
    // The trial socket closes on return, which leaves the port to the real listener.
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

int ListenablePort() {
    static std::mt19937 random(std::random_device{}());
    for (;;) {
        // Both ends are included, and 32000 stays below 32768, where Linux by default starts its
        // outgoing ports.
        const int port = std::uniform_int_distribution<int>(20000, 32000)(random);
        if (Bindable(SOCK_STREAM, port) && Bindable(SOCK_DGRAM, port)) return port;
    }
}

std::unique_ptr<CSServerSocket> OpenControlServerOnFreePort(CRegConfig& config, int* port) {
    // A free port can be taken by another process before the listener binds it: try another.
    for (int attempt = 0; attempt < 20; ++attempt) {
        *port = ListenablePort();
        if (auto server = OpenControlServer(config, *port)) return server;
    }
    // *port still holds the last port tried.
    return nullptr;
}
