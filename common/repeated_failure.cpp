#include "common/repeated_failure.h"

#include "common/logger.h"
#include "common/timeouts.h"

#include <mutex>
#include <unordered_map>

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

void CRepeatedFailure::Succeeded(const std::string& line) {
    const bool told = m_told;
    m_failing = m_told = false;
    m_cause.clear();
    if (told && !line.empty()) WriteLog(line);
}

namespace {
std::mutex g_clientLinesMutex;
// When each text was last written.
std::unordered_map<std::string, std::chrono::steady_clock::time_point> g_clientLines;
// Texts remembered at most: past it, a text not yet told waits until old ones are forgotten,
// so that a client naming ever other devices cannot fill the memory either.
constexpr size_t kClientLinesKept = 4096;
}  // namespace

void LogClientCaused(const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    const auto repeat = Timeout("log.repeat", std::chrono::minutes(1));
    {
        std::lock_guard lock(g_clientLinesMutex);
        auto told = g_clientLines.find(line);
        if (told != g_clientLines.end() && now - told->second < repeat) return;
        if (told == g_clientLines.end() && g_clientLines.size() >= kClientLinesKept) {
            std::erase_if(g_clientLines, [&](const auto& entry) { return now - entry.second >= repeat; });
            if (g_clientLines.size() >= kClientLinesKept) return;
        }
        g_clientLines[line] = now;
    }
    WriteLog(line);
}
