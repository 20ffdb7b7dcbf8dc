#pragma once
// A CAS LP-1.6 label scale: answers its address byte with "ready" (0x80), takes one command
// block of the length its code gives, and accepts it (0xAA, then the reply's bytes) or refuses
// it (0xEE). It keeps goods records, messages, settings and shop lines as it receives them (texts
// in its OEM code page, as on the wire) and plays the sales counters that GET_HISTORY reads and
// clears. A byte before the address, an unknown command or a wrong field is a violation.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/sim/harness/device_endpoint.h"

namespace sim {

struct LpGoods {
    uint32_t code = 0, price = 0;
    std::string digits;        // the six code bytes as sent
    std::string name1, name2;  // OEM, up to the zero byte
    std::string shelfLife;     // the three bytes as sent
    uint16_t message = 0;
};

struct LpCounter {
    uint32_t code = 0, price = 0, sum = 0, quantity = 0;
    bool marked = false;       // bytes 97-99 not all zero
};

class Lp16Sim : public DeviceEndpoint {
public:
    Lp16Sim(PtyPair& pty, uint8_t address);
    // On a TCP port of its own.
    explicit Lp16Sim(uint8_t address);
    ~Lp16Sim() override;

    std::map<uint32_t, LpGoods> Goods() const;
    std::map<uint16_t, std::array<std::string, 8>> Messages() const;
    void SetCounter(uint32_t goods, LpCounter counter);
    std::set<uint32_t> ClearedCounters() const;
    std::string Settings() const;           // the nine settings bytes
    void SetSettings(const std::string& nine);
    std::array<std::string, 2> Shop() const;  // OEM
    void SetShop(const std::string& line1Oem, const std::string& line2Oem);
    // The scale refuses its address (0xEE) / the next command blocks (0xEE).
    void RefuseAddress(bool on);
    // The bytes the scale answers its address with ("" for its own 0x80 or 0xEE); a reply that
    // does not say "ready" leaves the scale waiting for its address again.
    void SetAddressReply(const std::string& bytes);
    // Command codes in the order they came.
    std::vector<uint8_t> Codes() const;

protected:
    void OnBytes(const std::string& bytes) override;

private:
    size_t BlockSize(uint8_t code) const;
    std::string Respond(const std::string& block);

    const uint8_t m_address;
    bool m_addressed = false;
    std::string m_block;
    std::map<uint32_t, LpGoods> m_goods;
    std::map<uint16_t, std::array<std::string, 8>> m_messages;
    std::map<uint32_t, LpCounter> m_counters;
    std::set<uint32_t> m_cleared;
    std::string m_settings = std::string(9, '\0');
    std::array<std::string, 2> m_shop;
    bool m_refuseAddress = false;
    std::string m_addressReply;
    std::vector<uint8_t> m_codes;
    std::vector<std::string> m_found;
};

}  // namespace sim
