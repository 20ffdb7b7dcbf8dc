#include "server/devkit/checker_listener.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "common/timeouts.h"
#include "platform/unique_fd.h"

namespace devkit {

namespace {

using namespace std::chrono_literals;

const char* const kGatherKey = "checker.gather";
constexpr std::chrono::milliseconds kGatherTime = 100ms;
constexpr uint32_t kIdleWait = 1000;   // the listener's own event wait
constexpr size_t kMaxPending = 1024;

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

void CCheckerListener::Answer(int connection, const std::string& request) {
    const std::string answer = BuildAnswer(request);
    if (!answer.empty()) Listener().Send(connection, answer.data(), answer.size());
}

void CCheckerListener::OnReceive(int connection, const char* data, size_t length) {
    CServerSocket& socket = Listener();
    if (socket.tcpPort == 0 || !data || length == 0) return;
    std::string& request = m_pending[connection];
    request.append(data, length);
    const char last = request.back();
    if (last != '\r' && last != '\n' && request.size() < kMaxPending) {
        // The poll wakes up after the gather time if nothing more comes.
        socket.waitTimeout = uint32_t(Timeout(kGatherKey, kGatherTime).count());
        return;
    }
    const std::string whole = std::move(request);
    m_pending.erase(connection);
    Answer(connection, whole);
}

void CCheckerListener::OnTimeout() {
    std::map<int, std::string> due;
    due.swap(m_pending);
    Listener().waitTimeout = kIdleWait;
    for (const auto& [connection, request] : due) Answer(connection, request);
}

bool CCheckerListener::OnPeerFinished(int connection) {
    auto it = m_pending.find(connection);
    if (it != m_pending.end()) {
        const std::string request = std::move(it->second);
        m_pending.erase(it);
        Answer(connection, request);
    }
    return false;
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
