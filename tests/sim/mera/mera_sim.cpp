/*
 * Runs a byte-by-byte state machine for the scale's block transfers. Take waits for ten zeros and
 * a command, gathers 256-byte blocks, and on '!' has BlockDone turn them into the template or a
 * new goods list. m_state guards the machine and its results, and Take lets go of it before it
 * answers or calls itself.
 */
#include "tests/sim/mera/mera_sim.h"

#include "common/text.h"

namespace sim {

MeraSim::MeraSim(PtyPair& pty) : DeviceEndpoint(pty) { Start(); }
MeraSim::~MeraSim() { Stop(); }

std::vector<MeraGoods> MeraSim::Goods() const {
    std::lock_guard lock(m_state);
    return m_goods;
}
std::string MeraSim::Template() const {
    std::lock_guard lock(m_state);
    return m_template;
}
std::string MeraSim::Finishers() const {
    std::lock_guard lock(m_state);
    return m_finishers;
}
int MeraSim::Transfers() const {
    std::lock_guard lock(m_state);
    return m_transfers;
}

void MeraSim::OnBytes(const std::string& bytes) {
    for (char c : bytes) Take(uint8_t(c));
}

void MeraSim::Take(uint8_t byte) {
    std::unique_lock lock(m_state);
    switch (m_phase) {
    case State::Idle:
        if (byte == 0) {
            ++m_zeros;
            return;
        }
        // The count must be exact: an eleventh zero before the command makes it a violation too.
        if (m_zeros != 10 || (byte != 0x07 && byte != 0x08)) {
            // Not a transfer: the scale neither echoes it nor waits for a block after it.
            m_zeros = 0;
            lock.unlock();
            Violation("command without ten zero bytes before it");
            return;
        }
        m_zeros = 0;
        m_command = byte;
        m_blocks.clear();
        m_block.clear();
        m_phase = State::Block;
        lock.unlock();
        Answer(std::string(1, char(byte)), [](std::string& a) { a[0] = char(0x55); });
        return;
    case State::Block:
        // No block begins with ten zero bytes: this is a sender that gave the last transfer up
        // before its block and starts anew.
        if (m_block == std::string(10, '\0') && (byte == 0x07 || byte == 0x08)) {
            // Puts the machine where ten zeros in Idle would have left it and feeds the command
            // through again; that path clears the half-filled block and any blocks before it. The
            // lock goes first because Take locks anew.
            m_phase = State::Idle;
            m_zeros = 10;
            lock.unlock();
            Take(byte);
            return;
        }
        m_block.push_back(char(byte));
        if (m_block.size() == 256) {
            m_blocks.push_back(m_block);
            m_block.clear();
            m_phase = State::AfterBlock;
        }
        return;
    case State::AfterBlock:
        m_finishers.push_back(char(byte));
        // A '?' gets no echo, and the blocks so far stay in m_blocks until '!' or a new command.
        if (byte == '?') {
            if (m_command != 0x07) Violation("more than one template block");
            m_phase = State::Block;
            return;
        }
        if (byte != '!') {
            Violation("block not followed by '?' or '!'");
            m_phase = State::Idle;
            return;
        }
        // The results are in place before the '!' goes out, so a test that has seen the echo finds
        // the new list.
        BlockDone();
        m_phase = State::Idle;
        lock.unlock();
        Answer("!", [](std::string& a) { a[0] = char(0x55); });
        return;
    }
}

// Runs under the caller's lock with at least one block gathered, since AfterBlock is reached only
// by storing one.
void MeraSim::BlockDone() {
    ++m_transfers;
    if (m_command == 0x08) {
        const std::string& b = m_blocks.front();
        const size_t end = b.find(char(0xFF));
        // From the first FF on, the block must hold nothing else: 100 bytes of text need 156 of
        // filling.
        if (end == std::string::npos || b.find_first_not_of(char(0xFF), end) != std::string::npos)
            Violation("template not filled with FF");
        m_template = Cp866ToCp1251(b.substr(0, end));
        return;
    }
    m_goods.clear();
    for (const std::string& oem : m_blocks) {
        // The fields are cut after the conversion, so it must keep one byte for each byte or the
        // offsets shift.
        const std::string b = Cp866ToCp1251(oem);
        MeraGoods g;
        g.name1 = b.substr(0, 24);
        g.name2 = b.substr(24, 24);
        // Filling lies at 48-215, 228-235, 236-239 and 246-251, between the fields. A block with
        // wrong filling is noted but still kept.
        if (b.substr(48, 168) != std::string(168, ' ') || b.substr(228, 8) != std::string(8, '\0') ||
            b.substr(236, 4) != "    " || b.substr(246, 6) != std::string(6, ' '))
            Violation("goods block filling wrong");
        g.barcode = b.substr(216, 12);
        g.price = b.substr(240, 6);
        g.shelfDays = b.substr(252, 4);
        m_goods.push_back(g);
    }
}

}  // namespace sim
