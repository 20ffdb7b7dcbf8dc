#pragma once
// A Kasbi register of equipment row 40 (or 57) on a pty, with the register simulator on the
// other side, in the server's own equipment table behind its control server, over a fresh
// database with goods and clients.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/sim/kasbi/kasbi_sim.h"
#include "tests/support/family/register_fixture.h"

constexpr int kEqId = 40;
constexpr uint8_t kNetNumber = 12;   // start byte 0x12
extern const char* const kNumber;    // the register's 13 characters
extern const char* const kMilk;      // goods 1234, 12.50, department 2, 10 in stock
extern const char* const kBread;     // goods 5678, 30.00, department 1, 20 in stock
inline const std::string kHistory = "SELECT COUNT(*) FROM history WHERE eqId = 40";

// The low `width` bytes of v, most significant first, as the register's frames carry numbers.
inline std::string Be(uint64_t v, size_t width) {
    std::string s;
    for (size_t i = width; i-- > 0;) s.push_back(char((v >> (8 * i)) & 0xFF));
    return s;
}

class KasbiTest : public RegisterTest<sim::KasbiSim> {
protected:
    void SetUp() override;

    // Adds the register's row (mode 0 or 1, type 40 or 57), starts its simulator and the server.
    void StartServer(int mode, int eqType = 40);
    void AddOfflinePlu(int npp, const std::string& plu, bool marked = true);
    bool WaitCount(const std::string& sql, long n);
    // The message went, was answered and the server has done what it does for it.
    bool Sent(uint8_t code, const std::string& data);
    std::string Trace();

    int penny = 1;
    bool credit = false;
};
