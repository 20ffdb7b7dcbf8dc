#include "common/repeated_failure.h"

#include "common/logger.h"
#include "common/timeouts.h"

bool CRepeatedFailure::Due(const std::string& cause) {
    m_failing = true;
    if (cause.empty()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (m_told && cause == m_cause && now - m_toldAt < Timeout("log.repeat", std::chrono::minutes(1))) return false;
    m_told = true;
    m_cause = cause;
    m_toldAt = now;
    return true;
}

void CRepeatedFailure::Failed(CLogCapture& capture) { Failed(capture, capture.Text()); }

void CRepeatedFailure::Failed(CLogCapture& capture, const std::string& cause) {
    // Nothing held is nothing to tell, whatever the cause.
    if (capture.Text().empty()) {
        m_failing = true;
        return;
    }
    if (Due(cause)) capture.Release();
}

void CRepeatedFailure::Failed(const std::string& line) {
    // The cause as a capture of that one line would give it.
    if (Due(line + "\n")) WriteLog(line);
}

bool CRepeatedFailure::Succeeded(const std::string& line) {
    const bool told = m_told;
    m_failing = m_told = false;
    m_cause.clear();
    if (told && !line.empty()) WriteLog(line);
    return told;
}
