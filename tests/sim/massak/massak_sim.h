#pragma once
// A Massa-K VP-15T label scale on a serial line. It answers the link check, reads and writes its
// label format and 106-byte settings record, takes goods records and message lines after a select
// of the goods item and sub-record, and reports per-goods sales totals. Commands are answered
// with 77 and data blocks with 10; a data block of the wrong size, bytes out of order, or bytes
// sent before the answer to the request they follow, are violations. A request whose answer went
// with a fault (silent, spoilt, late) is abandoned, as the scale's own time-out does after a
// sender that gave up.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "tests/sim/harness/device_endpoint.h"

namespace sim {

struct MassaGoods {
    std::string record;  // 62 bytes as sent
    std::string name1, name2;  // code page 1251
    std::map<uint8_t, std::string> lines;
};

class MassaSim : public DeviceEndpoint {
public:
    explicit MassaSim(PtyPair& pty);
    ~MassaSim() override;

    std::map<uint16_t, MassaGoods> Goods() const;
    void SetLabelFormat(char letter, uint8_t length);
    std::pair<char, uint8_t> LabelFormat() const;
    std::string Settings() const;  // 106 bytes
    void SetSettings(const std::string& record);
    void SetTotal(uint16_t npp, uint32_t total);
    int LinkChecks() const;

protected:
    void OnBytes(const std::string& bytes) override;

private:
    // True when the byte completed a request and an answer went out: after a silence the sender
    // asks again, and a simulator read late finds both requests in one read.
    bool Take(uint8_t byte);

    uint8_t m_command = 0;  // the command whose data block is awaited (0: none)
    size_t m_need = 0;
    std::string m_block;
    uint16_t m_selected = 0;
    uint8_t m_sub = 0;
    bool m_recordNext = false;  // after a select: the goods record or a message line comes

    std::map<uint16_t, MassaGoods> m_goods;
    char m_letter = 'B';
    uint8_t m_length = 60;
    std::string m_settings = std::string(106, '\0');
    std::map<uint16_t, uint32_t> m_totals;
    int m_linkChecks = 0;
};

}  // namespace sim
