#pragma once
// A plain TCP client of the control protocol for tests: sends raw bytes and reads CR-ended
// reply lines.
#include <chrono>
#include <string>
#include <vector>

class LineClient {
public:
    explicit LineClient(int port);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool Connected() const { return m_fd >= 0; }
    void SendRaw(const std::string& bytes);
    // One reply line without its CR; empty optional-like: ok=false on time-out or close. The
    // limit grows with RAVLEN_TEST_TIMEOUT_SCALE (tests/sim/harness/test_scale.h).
    bool ReadLine(std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Sends "cmd\r" and reads lines up to the final OK:/ERROR: line; progress lines are kept.
    std::string Command(const std::string& cmd, std::vector<std::string>* progress = nullptr);
    // Reads up to the final line (after SendRaw).
    std::string Final(std::vector<std::string>* progress = nullptr);
    // True when nothing arrives within `quiet`.
    bool Silent(std::chrono::milliseconds quiet);
    void Close();
    // Shuts the sending half only, as a script that has nothing more to say does.
    void ShutdownSend();
    // Ends the connection with a reset, as a client that gives its wait up does.
    void Reset();

private:
    int m_fd = -1;
    std::string m_buffer;
};
