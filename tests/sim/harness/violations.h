#pragma once
// What a simulator saw the server do against its device's protocol (a bad check byte, a request
// the device does not know, a frame out of turn). A simulator records instead of asserting: it
// runs on its own thread, and the family fixture checks the record at the end of each test.
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class Violations {
public:
    void Report(std::string what) {
        std::lock_guard lock(m_lock);
        m_seen.push_back(std::move(what));
    }
    std::vector<std::string> Seen() const {
        std::lock_guard lock(m_lock);
        return m_seen;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_seen;
};

}  // namespace sim
