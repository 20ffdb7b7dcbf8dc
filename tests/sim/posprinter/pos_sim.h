#pragma once
// A receipt printer that takes ESC @ (reset: a new bill), ESC a 0/1 (alignment), text lines
// ending with LF, ESC m (cut) and ESC p (drawer pulse, the kitchen's signal). A line without its
// alignment, a control byte inside a line or an ESC command it does not know is a violation.
#include <string>
#include <vector>

#include "tests/sim/harness/device_endpoint.h"

namespace sim {

struct PosBill {
    std::vector<std::string> lines;  // server text (code page 1251), "<" or "|" first: left or centred
    bool cut = false;
    int signals = 0;
};

class PosSim : public DeviceEndpoint {
public:
    explicit PosSim(PtyPair& pty);
    ~PosSim() override;
    std::vector<PosBill> Bills() const;

protected:
    void OnBytes(const std::string& bytes) override;

private:
    // Takes one command or line from the front of m_pending; false when it is not complete yet.
    bool Take();

    std::string m_pending;
    std::vector<PosBill> m_bills;
    char m_align = 0;
    std::string m_line;
    int m_blank = 0;
};

}  // namespace sim
