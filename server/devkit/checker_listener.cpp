#include "server/devkit/checker_listener.h"

#include <arpa/inet.h>

namespace devkit {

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
    const std::string answer = BuildAnswer(std::string_view(data, length));
    if (answer.empty()) return;
    sockaddr_in to = *sender;
    if (m_reply == UdpReply::ToConfiguredPort) to.sin_port = htons(uint16_t(socket.udpPort));
    socket.SendTo(&to, answer.data(), answer.size());
}

}  // namespace devkit
