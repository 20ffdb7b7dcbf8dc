#pragma once
// A scripted device: a list of steps (expect these bytes, send those, stay silent, send in
// pieces, hang up) run on a ByteLink in a thread of its own.
#include "tests/sim/harness/byte_link.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class Script {
public:
    Script& Expect(std::string bytes, milliseconds limit = milliseconds(5000));
    Script& Send(std::string bytes);
    Script& SendSplit(std::string bytes, size_t chunk, milliseconds gap);
    Script& Silence(milliseconds span);
    Script& Disconnect();

    // Runs the steps; "" when all went as written, else what went wrong first.
    std::string Run(ByteLink& link) const;

private:
    enum class Kind { Expect, Send, SendSplit, Silence, Disconnect };
    struct Step {
        Kind kind;
        std::string bytes;
        size_t chunk = 0;
        milliseconds span{0};
    };
    std::vector<Step> m_steps;
};

class ScriptedPeer {
public:
    ScriptedPeer(ByteLink& link, Script script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;
    // Waits for the script to end; "" when it went as written.
    std::string Finish();

private:
    std::string m_result;
    std::thread m_thread;
};

// Bytes as "01 02 0A" for failure messages.
std::string Hex(const std::string& bytes);

}  // namespace sim
