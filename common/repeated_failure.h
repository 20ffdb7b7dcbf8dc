#pragma once
// A failure that a loop meets pass after pass (an exchange folder that is gone, a device link
// that cannot be made, a reload that cannot connect): told when it begins or changes, then at
// most once per "log.repeat" (designed 60000 ms) while it stays the same, and once when it ends.
// The log rotates at 40000 bytes: a line written every second would push everything else out.
//
// One object per failure that can last, used by one thread.
#include <chrono>
#include <string>

class CLogCapture;

class CRepeatedFailure {
public:
    // A failed pass whose log lines `capture` holds (the pass's work ran under it): they are
    // written when the failure is new, when it differs from the one last told (by `cause`, else
    // by the lines themselves), or when that was told "log.repeat" ago; else they are dropped.
    // A pass that logged nothing tells nothing and leaves what was told as it was.
    void Failed(CLogCapture& capture);
    void Failed(CLogCapture& capture, const std::string& cause);
    // A failed pass that one line tells.
    void Failed(const std::string& line);
    // A pass that went well: `line`, when not empty, is written when a failure was told. Called
    // once the pass's capture is gone: under it, the line would be held with the pass's lines.
    // True when a failure was told (its end is to be told).
    bool Succeeded(const std::string& line = std::string());

    // A pass has failed since the last one that went well.
    bool Failing() const { return m_failing; }

    // A failed pass whose caller tells it itself: whether the failure of `cause` is to be told
    // now; remembers it when it is.
    bool Due(const std::string& cause);

private:
    bool m_failing = false;
    bool m_told = false;
    std::string m_cause;   // of the failure last told
    std::chrono::steady_clock::time_point m_toldAt;
};
