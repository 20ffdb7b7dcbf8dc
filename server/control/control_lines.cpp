#include "server/control/control_lines.h"

std::vector<CControlLines::Line> CControlLines::Take(const char* data, size_t length) {
    std::vector<Line> lines;
    if (!data || length == 0) return lines;
    // CR LF (telnet, scripts): the LF belongs to the line end before it, even in the next read.
    if (m_lfEndsLine && data[0] == '\n') {
        ++data;
        --length;
    }
    m_lfEndsLine = false;
    m_partial.append(data, length);
    size_t start = 0;
    for (size_t cr; (cr = m_partial.find('\r', start)) != std::string::npos;) {
        Line line;
        // The first line ends one that was being dropped.
        line.tooLong = (lines.empty() && m_discarding) || cr - start >= m_bufferSize;
        if (!line.tooLong) line.text = m_partial.substr(start, cr - start);
        lines.push_back(std::move(line));
        start = cr + 1;
        if (start == m_partial.size())
            m_lfEndsLine = true;
        else if (m_partial[start] == '\n')
            ++start;
    }
    if (!lines.empty()) m_discarding = false;
    m_partial.erase(0, start);
    if (m_partial.size() >= m_bufferSize) {
        m_partial.clear();
        m_discarding = true;
    }
    return lines;
}
