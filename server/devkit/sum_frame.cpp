/*
 * Collects bytes into one frame, judging length and headers at the third byte and the sum at the
 * last.
 */
#include "server/devkit/sum_frame.h"

#include "server/devkit/codec.h"

namespace devkit {

CSumFrameReader::CSumFrameReader(size_t maxFrame, size_t minFrame, uint8_t header1, uint8_t header2)
    : m_max(maxFrame), m_min(minFrame), m_header1(header1), m_header2(header2) {}

CSumFrameReader::Step CSumFrameReader::Push(uint8_t b) {
    // A finished frame stays readable until the next byte arrives, which starts a new one.
    if (m_complete) {
        m_frame.clear();
        m_complete = false;
    }
    m_frame.push_back(static_cast<char>(b));
    const size_t n = m_frame.size();
    const size_t length = Byte(m_frame, 0);
    const bool bad = n > m_max || (n == 3 && (length < m_min || length > m_max || Byte(m_frame, 1) != m_header1 ||
                                              Byte(m_frame, 2) != m_header2));
    if (bad) {
        m_frame.clear();
        return Step::Bad;
    }
    // Without n < 3, a length byte of 1 would reach the sum check before being judged.
    if (n < 3 || n != length) return Step::More;
    if (Sum8(std::string_view(m_frame).substr(0, n - 1)) != Byte(m_frame, n - 1)) {
        m_frame.clear();
        return Step::Bad;
    }
    m_complete = true;
    return Step::Frame;
}

}  // namespace devkit
