#pragma once
// A customer display: it shows the text bytes it gets; ESC '@' (initialise) and FF clear it.
// Any other ESC sequence is none it knows and is recorded as a violation. It never answers.
#include <string>

#include "tests/sim/harness/device_endpoint.h"

namespace sim {

class DisplaySim : public DeviceEndpoint {
public:
    explicit DisplaySim(PtyPair& pty);
    ~DisplaySim() override;
    std::string Screen() const;
    std::string Received() const;

protected:
    void OnBytes(const std::string& bytes) override;

private:
    std::string m_screen, m_received;
    bool m_escape = false;
};

}  // namespace sim
