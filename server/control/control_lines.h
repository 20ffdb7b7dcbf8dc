#pragma once
// Joins the bytes one control connection receives into command lines ending at CR. A line that
// cannot fit the command buffer is not kept whole: its bytes are dropped as they come and the
// line is handed on marked too long once its CR arrives. Pure, so that it can be driven without
// a socket.
#include <cstddef>
#include <string>
#include <vector>

class CControlLines {
public:
    struct Line {
        std::string text;       // without its CR; empty when too long
        bool tooLong = false;   // the line reached the buffer size: refused, not run
    };

    explicit CControlLines(size_t bufferSize) : m_bufferSize(bufferSize) {}

    // The lines these bytes complete, in order.
    std::vector<Line> Take(const char* data, size_t length);

private:
    size_t m_bufferSize;
    std::string m_partial;      // bytes of a line whose CR has not arrived yet
    bool m_discarding = false;  // dropping an overlong line up to its CR
};
