#pragma once
// A scripted control-protocol peer on 127.0.0.1 for the client-side tests: it reads CR-ended
// lines (joined across reads), records them and answers each with a script of steps (bytes to
// send, pauses, a close). One line at a time per connection, as the server runs them. The
// default script answers as the control server does for its command table.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct Step {
    enum Kind { Send, Pause, Close } kind = Send;
    std::string bytes;
    std::chrono::milliseconds pause{0};
};
using Script = std::vector<Step>;

inline Step SendBytes(std::string bytes) { return {Step::Send, std::move(bytes), {}}; }
inline Step Pause(std::chrono::milliseconds ms) { return {Step::Pause, {}, ms}; }
inline Step CloseConnection() { return {Step::Close, {}, {}}; }

// The answers of the control server for the lines the clients send (8-bit text, CR stripped).
Script ServerAnswer(const std::string& line);

class ControlPeer {
public:
    using Responder = std::function<Script(const std::string& line)>;

    explicit ControlPeer(Responder responder = ServerAnswer);
    ~ControlPeer();
    ControlPeer(const ControlPeer&) = delete;
    ControlPeer& operator=(const ControlPeer&) = delete;

    int Port() const { return m_port; }
    void SetResponder(Responder responder);
    // Every line received so far, in order, without its CR.
    std::vector<std::string> Lines() const;
    std::string LastLine() const;
    bool WaitLines(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    int Accepted() const { return m_accepted.load(); }
    // Closes every open connection from this side.
    void DropClients();

private:
    struct Client;
    void AcceptLoop();
    void Serve(std::shared_ptr<Client> client);
    Script Answer(const std::string& line);

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    mutable std::mutex m_mutex;
    Responder m_responder;
    std::vector<std::string> m_lines;
    std::vector<std::shared_ptr<Client>> m_clients;
    std::vector<std::thread> m_threads;
    std::thread m_acceptThread;
};

}  // namespace sim
