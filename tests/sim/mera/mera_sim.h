#pragma once
// A Mera label scale on a serial line. It takes ten zero bytes and a command byte (07 goods, 08
// label template) and echoes the byte, then 256-byte blocks each followed by '?' (more follow,
// not echoed) or '!' (the last; echoed, and what came is taken over). Goods blocks are kept
// decoded; the template as its text up to the FF filling. Anything out of this order is a
// violation, and gets no answer. A sender that gave a transfer up before its block starts anew
// with ten zero bytes and a command, which no block begins with: the scale takes that as a new
// transfer, whenever it reads it (no clock of its own, which a late reader would misjudge).
#include <cstdint>
#include <string>
#include <vector>

#include "tests/sim/harness/device_endpoint.h"

namespace sim {

struct MeraGoods {
    std::string name1, name2;  // code page 1251, blanks kept
    std::string barcode;
    std::string price, shelfDays;  // the fields as sent, blanks kept
};

class MeraSim : public DeviceEndpoint {
public:
    explicit MeraSim(PtyPair& pty);
    ~MeraSim() override;

    // The goods list of the last finished goods transfer.
    std::vector<MeraGoods> Goods() const;
    std::string Template() const;  // code page 1251
    // The bytes that followed each block ('?' or '!'), over all transfers.
    std::string Finishers() const;
    int Transfers() const;

protected:
    void OnBytes(const std::string& bytes) override;

private:
    void Take(uint8_t byte);
    void BlockDone();

    enum class State { Idle, Block, AfterBlock };
    State m_phase = State::Idle;
    int m_zeros = 0;
    uint8_t m_command = 0;
    std::string m_block;
    std::vector<std::string> m_blocks;
    std::vector<MeraGoods> m_goods;
    std::string m_template;
    std::string m_finishers;
    int m_transfers = 0;
};

}  // namespace sim
