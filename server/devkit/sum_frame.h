#pragma once
// Frames of the devices that send [length][two header bytes][data][8-bit sum of every byte before
// it], the length counting the whole frame, assembled byte by byte as the port hands them over.
#include <cstddef>
#include <cstdint>
#include <string>

namespace devkit {

class CSumFrameReader {
public:
    enum class Step { More, Bad, Frame };

    // Frames longer than maxFrame, shorter than minFrame or with other header bytes are bad.
    CSumFrameReader(size_t maxFrame, size_t minFrame, uint8_t header1, uint8_t header2);

    bool Empty() const { return m_frame.empty(); }
    // Adds a byte. Bad: the bytes so far are dropped. Frame: Frame() holds a whole frame with a
    // right sum until the next Push or Clear.
    Step Push(uint8_t b);
    const std::string& Frame() const { return m_frame; }
    void Clear() { m_frame.clear(); }

private:
    const size_t m_max, m_min;
    const uint8_t m_header1, m_header2;
    std::string m_frame;
    bool m_complete = false;
};

}  // namespace devkit
