#pragma once
// An EPL2 label printer as the server sees it. EplStream is its interpreter: it takes the bytes
// a printer gets and keeps the labels it would print, recording every line that is no command
// the printer knows, a command outside a label, text fields that are not one quoted string
// without control bytes, and bar codes whose data is no 12 digits. ZebraSim puts it on a pty
// with the printer's answers to "^ee" and its XON/XOFF flow control.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/sim/harness/device_endpoint.h"

namespace sim {

struct EplLabel {
    std::vector<std::string> commands;  // from "N" to the line before "P", without line ends
    int copies = 0;
};

class EplStream {
public:
    explicit EplStream(std::function<void(const std::string&)> report) : m_report(std::move(report)) {}
    void Feed(std::string_view bytes);
    std::vector<EplLabel> Labels() const { return m_labels; }
    int StatusRequests() const { return m_statusRequests; }
    bool TakeStatusRequest();

private:
    void Line(const std::string& line);
    void Check(const std::string& line);

    std::function<void(const std::string&)> m_report;
    std::string m_line;
    bool m_inLabel = false;
    EplLabel m_label;
    std::vector<EplLabel> m_labels;
    int m_statusRequests = 0;
    int m_pending = 0;  // status requests not yet answered
};

// Every label in the bytes, with what broke the language recorded in violations.
std::vector<EplLabel> ParseEpl(std::string_view bytes, sim::Violations& violations);

class ZebraSim : public DeviceEndpoint {
public:
    explicit ZebraSim(PtyPair& pty);
    ~ZebraSim() override;

    // The code "^ee" answers (two digits); busyAnswers answers of 50 come first.
    void SetStatus(int code, int busyAnswers = 0);
    // The printer sends XOFF ahead of its next status answer; once a byte of a label has come
    // after it, XON follows `resumeAfter` later (0: never).
    void XoffAtStatus(std::chrono::milliseconds resumeAfter);
    // Label bytes that came while XOFF was in force.
    size_t BytesSinceXoff() const;
    std::vector<EplLabel> Labels() const;
    int StatusRequests() const;
    std::string Received() const;

protected:
    void OnBytes(const std::string& bytes) override;

private:
    EplStream m_stream{[this](const std::string& what) { Violation(what); }};
    std::string m_received;
    int m_status = 0;
    int m_busy = 0;
    bool m_xoffNext = false;
    std::chrono::milliseconds m_resumeAfter{0};
    bool m_xoff = false;
    size_t m_sinceXoff = 0;
};

}  // namespace sim
