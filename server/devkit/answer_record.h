#pragma once
// Whether a device answered its last exchange. The exchange keeps it; GET_INFO reads it on its own
// thread while a command holds the device, and answers from it instead of talking
// (ICashReg::Answering).
#include <atomic>
#include <initializer_list>

namespace devkit {

class CAnswerRecord {
public:
    void Set(bool answered) { m_answered.store(answered, std::memory_order_relaxed); }
    // Keeps whether `result` means the device answered (any result but the `silent` ones) and
    // returns it. `unsent` results say nothing of the device (the request never went out) and
    // leave the record as it was.
    int Keep(int result, std::initializer_list<int> silent, std::initializer_list<int> unsent = {}) {
        for (int r : unsent)
            if (r == result) return result;
        bool answered = true;
        for (int r : silent) answered = answered && r != result;
        Set(answered);
        return result;
    }
    bool Answered() const { return m_answered.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_answered{false};
};

}  // namespace devkit
