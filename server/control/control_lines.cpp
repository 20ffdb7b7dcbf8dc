/*
 * Cuts a received byte stream at each CR, carrying an unfinished tail and the state of an overlong
 * line from one call to the next.
 */
#include "server/control/control_lines.h"

std::vector<CControlLines::Line> CControlLines::Take(const char* data, size_t length) {
    std::vector<Line> lines;
    if (!data || length == 0) return lines;
    m_partial.append(data, length);
    size_t start = 0;
    for (size_t cr; (cr = m_partial.find('\r', start)) != std::string::npos; start = cr + 1) {
        Line line;
        // The first line ends one that was being dropped.
        line.tooLong = (lines.empty() && m_discarding) || cr - start >= m_bufferSize;
        if (!line.tooLong) line.text = m_partial.substr(start, cr - start);
        lines.push_back(std::move(line));
    }
    if (!lines.empty()) m_discarding = false;
    m_partial.erase(0, start);
    // A tail this long can no longer fit, so it is dropped now, which bounds m_partial between
    // calls.
    if (m_partial.size() >= m_bufferSize) {
        m_partial.clear();
        m_discarding = true;
    }
    return lines;
}
