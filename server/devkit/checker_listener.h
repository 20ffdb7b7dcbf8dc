#pragma once
// A network price checker: the checker connects to the server's port (TCP) or sends it
// datagrams (UDP); each read on a connection and each datagram is one scanned code, answered at
// once with a ready screen. The requests carry no length or end mark, so a read cannot be joined
// with the next one: the checker sends each code in one write.
//
// The listener itself (a CServerSocket) is the device's last member, so its event thread ends
// before anything it calls goes; the device hands it over through Listener().
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "server/transport/server_socket.h"

namespace devkit {

// The checker's port from the equipment row: TCP unless its portNumber is exactly "UDP".
struct CheckerPorts {
    int tcp = 0;
    int udp = 0;
};
CheckerPorts MakeCheckerPorts(int port, bool udp);
bool CheckerWantsUdp(const std::string& portNumber);

class CCheckerListener : public IServerSocketEvents {
public:
    // Where a datagram's answer goes.
    enum class UdpReply {
        ToSource,          // back to the datagram's source address and port
        ToConfiguredPort,  // to the source address at the configured port, where the checker listens
    };

    explicit CCheckerListener(UdpReply reply) : m_reply(reply) {}

    void OnReceive(int connection, const char* data, size_t length) override;
    void OnReceiveFrom(const sockaddr_in* sender, socklen_t senderLength, const char* data, size_t length) override;
    void OnTimeout() override;
    bool OnPeerFinished(int connection) override;

protected:
    // The screen for one request; an empty answer sends nothing.
    virtual std::string BuildAnswer(std::string_view request) = 0;
    virtual CServerSocket& Listener() = 0;

private:
    void Answer(int connection, const std::string& request);

    UdpReply m_reply;
    // Unfinished TCP requests by connection (event thread only).
    std::map<int, std::string> m_pending;
};

}  // namespace devkit
