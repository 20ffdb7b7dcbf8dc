/*
 * Runs a loopback TCP server that answers CR-ended lines from a script, for tests of the client
 * side. AcceptLoop gives each connection its own thread in Serve, which joins reads into lines,
 * has Answer record the line and ask the responder, and plays the returned steps in order.
 * ServerAnswer is a responder with canned replies, in which device 99 is the unknown one. m_mutex
 * guards the lines, the responder and the lists of clients and threads; the sockets are closed in
 * the destructor, after the threads using them have ended.
 */
#include "tests/sim/control/control_peer.h"
#include "tests/sim/harness/test_scale.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "common/format.h"

namespace sim {

namespace {
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Progress(3) sends 1 of 3, 2 of 3 and 3 of 3, each followed by a 20 ms pause, then the OK that
// ends the answer.
Script Progress(int total) {
    Script s;
    for (int i = 1; i <= total; ++i) {
        s.push_back(SendBytes(Format("PROGRESS:%d\t%d\r", i, total)));
        s.push_back(Pause(std::chrono::milliseconds(20)));
    }
    s.push_back(SendBytes("OK:\r"));
    return s;
}

Script Line(const std::string& text) { return {SendBytes(text + "\r")}; }

Script ServiceAnswer(const std::string& sub) {
    if (StartsWith(sub, "GET_DATE:")) return Line("OK:12.12.2026");
    if (StartsWith(sub, "GET_TIME:")) return Line("OK:10:15:00");
    if (StartsWith(sub, "GET_DRAWERSUMMA:")) return Line("OK:1500.00");
    return Line("OK:");
}
}  // namespace

Script ServerAnswer(const std::string& line) {
    size_t colon = line.find(':');
    // atoi stops at the first character that is no digit, so "SERVICE:5;GET_DATE:" gives 5; a line
    // with no colon gives 0.
    int eqId = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    if (StartsWith(line, "SERVICE:")) {
        size_t semi = line.find(';');
        if (semi == std::string::npos) return Line("ERROR:Неправильный формат команды");
        if (eqId == 99) return Line("ERROR:Оборудование 99 неизвестно.");
        return ServiceAnswer(line.substr(semi + 1));
    }
    if (StartsWith(line, "GET_INFO:")) {
        if (eqId == 99) return Line("ERROR:Ошибка получения информации об устройстве 99.");
        return Line(Format("OK:Касса %d\t1\tТестовая касса", eqId));
    }
    static const char* const device[] = {"SEND_PLU:", "SEND_CLIENT:", "GET_HISTORY:", "PRINT_LABEL:",
                                         "PRINT_TICKET:", "OPEN_CASHIER:", "CLOSE_CASHIER:"};
    for (const char* name : device) {
        if (!StartsWith(line, name)) continue;
        if (eqId == 99) return Line("ERROR:Оборудование 99 неизвестно.");
        if (StartsWith(line, "SEND_") || StartsWith(line, "GET_HISTORY:")) return Progress(3);
        if (StartsWith(line, "PRINT_LABEL:")) return Progress(1);
        if (StartsWith(line, "PRINT_TICKET:")) return Line("OK:17\t12.12.2026\t10:15");
        return Line("OK:");
    }
    // The device number is not looked at here, so 99 gets OK as well.
    if (StartsWith(line, "GET_LOGFILE:")) return Line("OK:");
    return Line("ERROR:Неизвестная команда");
}

struct ControlPeer::Client {
    int fd = -1;
    std::mutex mutex;
    bool closed = false;
    // Shuts the connection down but keeps the descriptor, so its number cannot be reused while
    // Serve may still be polling it. Several threads may call this; closed makes later calls do
    // nothing.
    void Close() {
        std::lock_guard lock(mutex);
        if (closed) return;
        closed = true;
        ::shutdown(fd, SHUT_RDWR);
    }
};

ControlPeer::ControlPeer(Responder responder) : m_responder(std::move(responder)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is left at 0, so the system picks a free one and getsockname reads it back.
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 16) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("control peer: cannot listen");
    m_port = ntohs(addr.sin_port);
    m_acceptThread = std::thread(&ControlPeer::AcceptLoop, this);
}

// The order matters: with the accept thread gone no client or thread can be added, the shutdown
// then wakes the Serve threads, and the sockets are closed once none uses them.
ControlPeer::~ControlPeer() {
    m_stop = true;
    m_acceptThread.join();
    DropClients();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        // Taken out under the lock but joined without it, because a Serve thread may need m_mutex
        // in Answer before it can end.
        threads.swap(m_threads);
    }
    for (auto& t : threads) t.join();
    for (auto& c : m_clients) ::close(c->fd);
    ::close(m_listen);
}

void ControlPeer::SetResponder(Responder responder) {
    std::lock_guard lock(m_mutex);
    m_responder = std::move(responder);
}

std::vector<std::string> ControlPeer::Lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::string ControlPeer::LastLine() const {
    std::lock_guard lock(m_mutex);
    return m_lines.empty() ? std::string() : m_lines.back();
}

bool ControlPeer::WaitLines(size_t count, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + Scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard lock(m_mutex);
            if (m_lines.size() >= count) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void ControlPeer::DropClients() {
    std::lock_guard lock(m_mutex);
    for (auto& c : m_clients) c->Close();
}

void ControlPeer::AcceptLoop() {
    while (!m_stop) {
        // The 50 ms limit lets the loop notice m_stop when nobody connects.
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto client = std::make_shared<Client>();
        client->fd = fd;
        ++m_accepted;
        std::lock_guard lock(m_mutex);
        m_clients.push_back(client);
        m_threads.emplace_back(&ControlPeer::Serve, this, client);
    }
}

Script ControlPeer::Answer(const std::string& line) {
    Responder responder;
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(line);
        // The copy is called without the lock, so a responder may use Lines or SetResponder itself
        // without a deadlock.
        responder = m_responder;
    }
    return responder(line);
}

void ControlPeer::Serve(std::shared_ptr<Client> client) {
    std::string pending;
    char buffer[4096];
    while (!m_stop) {
        pollfd p{client->fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(client->fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        pending.append(buffer, size_t(n));
        size_t cr;
        // One read may hold several lines or part of one: "A\rB" answers A and leaves B for the
        // next read.
        while ((cr = pending.find('\r')) != std::string::npos) {
            std::string line = pending.substr(0, cr);
            pending.erase(0, cr + 1);
            for (const Step& step : Answer(line)) {
                if (step.kind == Step::Pause) std::this_thread::sleep_for(step.pause);
                // After a Close step, or when the client has gone, a send can fail; MSG_NOSIGNAL
                // keeps that from raising SIGPIPE, which would by default end the test process.
                if (step.kind == Step::Send) ::send(client->fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
                if (step.kind == Step::Close) client->Close();
            }
        }
    }
    client->Close();
}

}  // namespace sim
