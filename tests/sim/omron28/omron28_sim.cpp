/*
 * Plays a cash register that takes goods from the server and sends back a sales report, as a state
 * machine fed one byte at a time. OnByte separates blocks and DLE pairs from single control bytes;
 * OnBlock handles the server's requests and goods data, and OnControl handles bids and the
 * acknowledgements that pull the report out. m_state says whose turn it is, and DLE EOT brings it
 * back to Idle. The test's calls and the device loop share the state through m_lock; OnByte and
 * what it calls take no lock themselves.
 */
#include "tests/sim/omron28/omron28_sim.h"

#include <cstdio>

namespace sim {

namespace {

constexpr uint8_t kEnq = 0x05, kAck = 0x06, kNak = 0x15, kEot = 0x04, kStx = 0x02, kEtx = 0x03, kEtb = 0x17,
                  kDle = 0x10, kBel = 0x07;
// Two records fill 7 + 2 * 57 + 1 = 122 characters of a block, counting the kind in front and the
// separator behind.
constexpr size_t kBlock = 128, kRecord = 57;

// Each byte holds two decimal digits, the high half first: 0x12 0x34 becomes "1234".
std::string Unpack(const std::string& bytes) {
    std::string s;
    for (char c : bytes) {
        s.push_back(char('0' + ((uint8_t(c) >> 4) & 0x0F)));
        s.push_back(char('0' + (uint8_t(c) & 0x0F)));
    }
    return s;
}

// Drops leading zeros, so "000000000123" becomes "123"; a string of zeros alone becomes empty,
// since the npos of the search is capped at the size.
std::string Trimmed(std::string s) {
    s.erase(0, std::min(s.find_first_not_of('0'), s.size()));
    return s;
}

}  // namespace

Omron28Sim::Omron28Sim(PtyPair& pty) : m_loop(pty, m_lock, [this](uint8_t b) { OnByte(b); }) {}
Omron28Sim::~Omron28Sim() = default;

std::map<std::string, OmronGoods> Omron28Sim::Goods() {
    std::lock_guard lock(m_lock);
    return m_goods;
}

std::vector<std::string> Omron28Sim::WriteBlocks() {
    std::lock_guard lock(m_lock);
    return m_writeBlocks;
}

void Omron28Sim::SetReport(const std::string& yymmdd, const std::string& hhmm, std::vector<OmronReportLine> lines) {
    std::lock_guard lock(m_lock);
    m_date = yymmdd;
    m_time = hhmm;
    m_report = std::move(lines);
}

bool Omron28Sim::Refused() {
    std::lock_guard lock(m_lock);
    return m_refused;
}

int Omron28Sim::Conversations() {
    std::lock_guard lock(m_lock);
    return m_conversations;
}

// Sets the count, it does not add to it. Requests and data blocks both use it up.
void Omron28Sim::NakNext(int count) {
    std::lock_guard lock(m_lock);
    m_naks = count;
}

void Omron28Sim::NakNextBid() {
    std::lock_guard lock(m_lock);
    m_nakBid = true;
}

void Omron28Sim::SendIdleNak() {
    std::lock_guard lock(m_lock);
    if (m_state != State::Idle) Violation("idle NAK asked for during a conversation");
    Send({kNak});
    m_state = State::AwaitEnd;
}

void Omron28Sim::AnswerErrorNext() {
    std::lock_guard lock(m_lock);
    m_error = true;
}

void Omron28Sim::Send(std::initializer_list<uint8_t> bytes) { m_loop.Send(std::string(bytes.begin(), bytes.end())); }

void Omron28Sim::SendText(const std::string& text) {
    std::string f{char(kDle), char(kStx)};
    for (char c : text) {
        f.push_back(c);
        // A DLE inside the text is doubled, or the receiver would read it as the start of a
        // control pair.
        if (uint8_t(c) == kDle) f.push_back(c);
    }
    f += {char(kDle), char(kEtx)};
    m_loop.Send(f);
}

// Each goods line has 7 + 12 + 1 + 9 + 11 = 40 characters, so three of them and the prefix of 8
// make 128. The "Z032" line takes a place too: three goods lines need a second block for it alone.
// Codes must be numeric, because stoull throws otherwise, and larger numbers than the widths allow
// would push the line past 40.
std::vector<std::string> Omron28Sim::ReportBlocks() const {
    std::vector<std::string> blocks{"0RT00" + m_date + m_time};
    std::vector<std::string> lines;
    for (const OmronReportLine& l : m_report) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "3060000%012llu0%09llu%011llu", std::stoull(l.code),
                      static_cast<unsigned long long>(l.thousandths), static_cast<unsigned long long>(l.sum));
        lines.push_back(buf);
    }
    lines.push_back("Z032" + std::string(36, ' '));
    for (size_t i = 0; i < lines.size(); i += 3) {
        std::string b = "10000000";
        for (size_t j = i; j < lines.size() && j < i + 3; ++j) b += lines[j];
        blocks.push_back(b);
    }
    blocks.push_back("0FT00");
    return blocks;
}

void Omron28Sim::OnByte(uint8_t b) {
    // The flag is a member, so a pair split between two reads is still recognised. In a
    // transparent block a bare ETX or ETB is data, as packed digits may have those values; only
    // the pair with DLE ends it.
    if (m_dle) {
        m_dle = false;
        if (b == kStx) {
            m_inBlock = m_transparent = true;
            m_rx.clear();
        } else if ((b == kEtb || b == kEtx) && m_inBlock && m_transparent) {
            m_inBlock = false;
            OnBlock(m_rx, true);
        } else if (b == kDle && m_inBlock) {
            m_rx.push_back(char(b));
        } else if (b == kEot) {
            if (m_state != State::AwaitEnd) Violation("DLE EOT out of turn");
            m_state = State::Idle;
            ++m_conversations;
        } else {
            Violation("DLE " + std::to_string(b));
        }
        return;
    }
    if (b == kDle) {
        m_dle = true;
        return;
    }
    if (m_inBlock) {
        if (!m_transparent && (b == kEtb || b == kEtx)) {
            m_inBlock = false;
            OnBlock(m_rx, false);
        } else {
            m_rx.push_back(char(b));
        }
        return;
    }
    if (b == kStx) {
        m_inBlock = true;
        m_transparent = false;
        m_rx.clear();
        return;
    }
    OnControl(b);
}

void Omron28Sim::OnControl(uint8_t b) {
    // A bid starts a new conversation whatever became of the last one.
    if (b == kEnq && m_state != State::ReportBid && m_state != State::Report && m_state != State::ErrorBid) {
        // While the register itself is bidding or sending its report, an ENQ does not get here and
        // ends as a violation below.
        if (m_nakBid) {
            m_nakBid = false;
            Send({kNak});
            m_state = State::AwaitEnd;
            return;
        }
        Send({kAck});
        m_state = State::Request;
        return;
    }
    switch (m_state) {
    case State::Idle:
        if (b == kEnq) {
            Send({kAck});
            m_state = State::Request;
            return;
        }
        break;
    case State::AwaitEot:
        if (b == kEot) {
            // The blocks are fixed at this moment; a SetReport during the transfer shows only in
            // the next report.
            m_blocks = ReportBlocks();
            m_nextBlock = 0;
            Send({kEnq});
            m_state = State::ReportBid;
            return;
        }
        break;
    case State::ReportBid:
    case State::Report:
        if (b == kAck) {
            // One ACK answers the bid and one each block: an empty report has three blocks, so the
            // fourth ACK brings the EOT.
            if (m_nextBlock < m_blocks.size()) {
                SendText(m_blocks[m_nextBlock++]);
                m_state = State::Report;
            } else {
                Send({kEot});
                m_state = State::AwaitEnd;
            }
            return;
        }
        if (b == kBel && m_state == State::Report) {
            m_refused = true;
            Send({kEot});
            m_state = State::AwaitEnd;
            return;
        }
        break;
    case State::ErrorBid:
        if (b == kAck) {
            SendText("0EEEE");
            m_state = State::ErrorSent;
            return;
        }
        break;
    case State::ErrorSent:
        if (b == kAck) {
            Send({kEot});
            m_state = State::AwaitEnd;
            return;
        }
        break;
    default: break;
    }
    Violation("byte " + std::to_string(b) + " out of turn");
}

void Omron28Sim::OnBlock(const std::string& text, bool transparent) {
    if (text.size() != kBlock) Violation("block of " + std::to_string(text.size()) + " characters");
    // A block refused here is not looked at and the state stays, so the server can send the same
    // block again.
    if (m_naks > 0) {
        --m_naks;
        Send({kNak});
        return;
    }
    if (m_state == State::Request) {
        if (transparent) Violation("transparent request");
        if (m_error) {
            m_error = false;
            Send({kEnq});
            m_state = State::ErrorBid;
            return;
        }
        if (text.rfind("R200", 0) == 0) {
            // Only the list of blocks starts afresh; m_goods keeps the goods of earlier writes,
            // and a repeated code overwrites its entry.
            m_writeBlocks.clear();
            m_state = State::Write;
        } else if (text.rfind("ST00", 0) == 0) {
            m_state = State::AwaitEot;
        } else {
            Violation("request " + text.substr(0, 4));
        }
        Send({kAck});
        return;
    }
    if (m_state != State::Write) {
        Violation("block out of turn");
        return;
    }
    if (text.rfind("F200", 0) == 0) {
        if (transparent) Violation("transparent F200");
        m_writeBlocks.push_back("F200");
        m_state = State::AwaitEnd;
        Send({kAck});
        return;
    }
    const std::string kind = text.substr(0, 7);
    m_writeBlocks.push_back(kind);
    const size_t records = kind == "0200114" ? 2 : kind == "0200057" ? 1 : 0;
    // The last three digits of the kind are the data length, 114 or 57. The size is tested before
    // the separator is read at index 7 + 57 * records, 121 for two records, so a short block
    // cannot be read past its end.
    if (!records || !transparent || text.size() < 7 + records * kRecord + 1 ||
        text[7 + records * kRecord] != char(0x1C)) {
        Violation("data block " + kind);
    } else {
        for (size_t r = 0; r < records; ++r) {
            // Bytes 0 to 5 are the packed code, 6 the department, 7 to 11 the packed price and 16
            // to 31 the name. A price of 00 00 00 12 50 reads as 1250.
            const std::string rec = text.substr(7 + r * kRecord, kRecord);
            OmronGoods g;
            g.department = uint8_t(rec[6]);
            g.price = std::stoull(Unpack(rec.substr(7, 5)));
            g.name = rec.substr(16, 16);
            while (!g.name.empty() && g.name.back() == ' ') g.name.pop_back();
            m_goods[Trimmed(Unpack(rec.substr(0, 6)))] = g;
        }
    }
    // A block with a violation is acknowledged as well, so the conversation runs on to its end.
    Send({kAck});
}

}  // namespace sim
