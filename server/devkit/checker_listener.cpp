#include "server/devkit/checker_listener.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "platform/unique_fd.h"

namespace devkit {

namespace {

// True when the address belongs to this host: only then can a socket be bound to it.
bool IsLocalAddress(in_addr address) {
    UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = address;
    return ::bind(probe.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

CheckerPorts MakeCheckerPorts(int port, bool udp) { return udp ? CheckerPorts{0, port} : CheckerPorts{port, 0}; }

bool CheckerWantsUdp(const std::string& portNumber) { return portNumber == "UDP"; }

void CCheckerListener::OnReceive(int connection, const char* data, size_t length) {
    CServerSocket& socket = Listener();
    if (socket.tcpPort == 0 || !data || length == 0) return;
    const std::string answer = BuildAnswer(std::string_view(data, length));
    if (!answer.empty()) socket.Send(connection, answer.data(), answer.size());
}

void CCheckerListener::OnReceiveFrom(const sockaddr_in* sender, socklen_t, const char* data, size_t length) {
    CServerSocket& socket = Listener();
    if (socket.udpPort == 0 || !sender || !data || length == 0) return;
    // An answer sent to a checker on this host at our own port comes back to this very socket;
    // answering it would start an endless exchange with ourselves.
    if (m_reply == UdpReply::ToConfiguredPort && ntohs(sender->sin_port) == socket.udpPort &&
        IsLocalAddress(sender->sin_addr))
        return;
    const std::string answer = BuildAnswer(std::string_view(data, length));
    if (answer.empty()) return;
    sockaddr_in to = *sender;
    if (m_reply == UdpReply::ToConfiguredPort) to.sin_port = htons(uint16_t(socket.udpPort));
    socket.SendTo(&to, answer.data(), answer.size());
}

}  // namespace devkit
