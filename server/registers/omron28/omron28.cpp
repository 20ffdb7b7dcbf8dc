/*
 * Runs block conversations with the register over a serial port: a bid (ENQ), a first block, then
 * either further data blocks or the register's own report blocks. Run() installs a command and
 * waits, while OnReceive and OnTimeout, called by the port thread, drive it under m_lock until
 * End() removes it. The dispatchers build the blocks and judge the answers; the link does framing,
 * repeats and timeouts. Progress rests on three values: m_steps (0 when no block awaits its ACK),
 * acknowledged (the first block was taken) and dataPending (more blocks to send).
 */
#include "server/registers/omron28/omron28.h"

#include "common/format.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"
#include "server/devkit/serial_link.h"

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kEnq = 0x05, kAck = 0x06, kNak = 0x15, kEot = 0x04, kStx = 0x02, kEtx = 0x03, kEtb = 0x17,
                  kDle = 0x10, kBs = 0x08, kBel = 0x07, kFs = 0x1C;
constexpr int kMaxSteps = 3;
constexpr int kMaxTimeouts = 3;

std::chrono::milliseconds EventTimeout() { return Timeout("omron.event", 3000ms); }

// The range of the goods report: every goods code.
const char* const kReportRange = "0320000000000000" "0009999999999999" "999";

std::string Spaces(size_t n) { return std::string(n, ' '); }

}  // namespace

// ---- commands -----------------------------------------------------------------------------------

COmron28WritePluDispatcher::COmron28WritePluDispatcher(COmron28* owner) : IOmron28CommandDispatcher(owner) {
    // Stays true until the records run out. OnAck reads it to go on sending, and End() takes a
    // conversation that stops while it is set for refused.
    dataPending = true;
}

void COmron28WritePluDispatcher::Start() {
    // 4 + 12 + 1 + 111 makes 128 characters. It is sent as "more follows", since the data blocks
    // come after it.
    owner->SendBlock("R200" + std::string(12, '0') + "1" + Spaces(111), true, false);
}

void COmron28WritePluDispatcher::SendNext(bool resend) {
    // GetNextRecord uses records up, so a repeat must send the stored m_last; fetching again would
    // lose the records of the block that was not taken.
    if (!resend) {
        std::string first, second;
        m_lastFinal = false;
        if (!GetNextRecord(first)) {
            m_last = "F200" + Spaces(kBlock - 4);
            m_lastFinal = true;
            dataPending = false;
        } else {
            // A short record is filled with zero bytes and a longer one cut, because the records
            // stand in the block without separators.
            first.resize(kRecord, '\0');
            if (GetNextRecord(second)) {
                second.resize(kRecord, '\0');
                m_last = "0200114" + first + second + char(kFs) + Spaces(6);
            } else {
                // An odd last record goes alone. The length digits drop from 114 to 057 and the
                // padding grows by the same 57, from 6 to 63.
                m_last = "0200057" + first + char(kFs) + Spaces(63);
            }
        }
    }
    if (m_lastFinal) {
        // The closing block is plain text. Data blocks go in transparent mode, as their bytes may
        // equal control characters. One that does not fit a frame leaves kOmronBadData for
        // SendData to act on.
        owner->SendBlock(m_last, false, false);
    } else if (!owner->SendBlock(m_last, true, true)) {
        owner->result = kOmronBadData;
        dataPending = false;
    }
}

bool COmron28WritePluDispatcher::OnAnswer(std::string_view block) {
    owner->result = block.substr(1, 4) == "EEEE" ? kOmronError : kOmronOk;
    return true;
}

COmron28PluReportDispatcher::COmron28PluReportDispatcher(COmron28* owner, int kind, int option)
    : IOmron28CommandDispatcher(owner), m_kind(kind), m_option(option) {
    requestOnly = true;
}

void COmron28PluReportDispatcher::Start() {
    owner->SendBlock(Format("ST00%012d%d%sSA%d", 0, m_kind ? 1 : 0, kReportRange, m_option ? 1 : 0) + char(kFs) +
                         Spaces(72),
                     false, false);
}

bool COmron28PluReportDispatcher::OnAnswer(std::string_view block) {
    // The minimum makes an empty block give an empty kind; substr would throw for a start beyond
    // the end. Returning true has the block acknowledged, false has it answered with BEL and the
    // result set to kOmronBadData.
    const std::string_view kind = block.substr(std::min<size_t>(1, block.size()), 4);
    if (kind == "EEEE") {
        owner->date.clear();
        owner->time.clear();
        owner->result = kOmronError;
        return true;
    }
    if (kind == "RT00") {
        if (block.size() >= 15) {
            // Six digits "240305" become "20240305", and "1407" becomes "14:07". A filled date
            // also marks the report as begun: lines that come while it is empty are refused.
            owner->date = "20" + std::string(block.substr(5, 6));
            owner->time = Format("%2.2s:%2.2s", std::string(block.substr(11, 2)).c_str(),
                                 std::string(block.substr(13, 2)).c_str());
        }
        owner->result = kOmronOk;
        return true;
    }
    if (kind == "FT00") {
        owner->date.clear();
        owner->time.clear();
        return true;
    }
    // A block carries up to three lines of kLine characters from offset 8. Goods lines start with
    // "306", the closing line with "Z032". A first line of another sort leaves the loop and the
    // block counts as good.
    for (int n = 0; n < 3; ++n) {
        const size_t at = 8 + size_t(n) * kLine;
        if (block.size() < at + 4) break;
        const std::string_view line = block.substr(at, kLine);
        const bool end = line.substr(0, 4) == "Z032";
        if (!end && line.substr(0, 3) != "306") {
            if (n == 0) break;
            return true;   // the block ends here; the result stays
        }
        if (owner->date.empty()) return false;
        if (end) return OnReportEnd();
        if (line.size() < kLine) return false;
        std::string code(line.substr(7, 12));
        // "000000012345" becomes "12345". For a code of zeros only, the search finds nothing and
        // the minimum turns that into the full length, which leaves the code empty.
        code.erase(0, std::min(code.find_first_not_of("0 "), code.size()));
        while (!code.empty() && code.back() == ' ') code.pop_back();
        // Quantities come in thousandths, so "000001250" is 1.25. The sum "00000002499" is 24.99
        // with pennies and 2499 without.
        const double quantity = double(COmron28::LeadingDigits(line.substr(20, 9))) / 1000;
        double sum = double(COmron28::LeadingDigits(line.substr(29, 11)));
        if (owner->penny) sum /= 100;
        if (!OnReportLine(code, quantity, sum)) return false;
    }
    owner->result = kOmronOk;
    return true;
}

// ---- link ---------------------------------------------------------------------------------------

COmron28::COmron28(CSerial& port, bool penny) : port(port), penny(penny) {}

uint32_t COmron28::EventTimeoutMs() { return uint32_t(EventTimeout().count()); }

std::unique_ptr<IOmron28CommandDispatcher> COmron28::CreateWritePlu() {
    return std::make_unique<COmron28WritePluDispatcher>(this);
}

std::unique_ptr<IOmron28CommandDispatcher> COmron28::CreatePluReport(int kind, int option) {
    return std::make_unique<COmron28PluReportDispatcher>(this, kind, option);
}

// Stops at the first character that is not a digit and gives 0 when there is none in front. The
// report passes 9 and 11 digits, which fit easily.
uint64_t COmron28::LeadingDigits(std::string_view s) {
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        v = v * 10 + uint64_t(c - '0');
    }
    return v;
}

// Packs two digits to a byte from the right: 1234 in three bytes is 00 12 34 in hex. A value too
// wide, such as 12345 in two bytes, gives zeros instead of its last digits, the same bytes as for
// 0.
std::string COmron28::NumberToPackedBcd(size_t width, uint64_t value) {
    std::string out(width, '\0');
    for (size_t i = width; i-- > 0 && value;) {
        out[i] = char((value % 10) | ((value / 10 % 10) << 4));
        value /= 100;
    }
    if (value) return std::string(width, '\0');
    return out;
}

// Plain blocks are STX, text and an end mark; transparent ones put DLE before both marks and
// double each DLE in the text, so data cannot look like an end. ETB says more blocks follow, ETX
// that this is the last. The size is checked after doubling, and nothing is written when it is
// exceeded.
bool COmron28::SendBlock(std::string_view text, bool more, bool transparent) {
    std::string f;
    if (transparent) {
        f = {char(kDle), char(kStx)};
        for (char c : text) {
            f.push_back(c);
            if (uint8_t(c) == kDle) f.push_back(c);
        }
        f.push_back(char(kDle));
    } else {
        f.push_back(char(kStx));
        f += text;
    }
    f.push_back(char(more ? kEtb : kEtx));
    if (f.size() > kMaxFrame) return false;
    port.Write(f.data(), f.size());
    return true;
}

void COmron28::SendControl(std::initializer_list<uint8_t> bytes) {
    const std::string s(bytes.begin(), bytes.end());
    port.Write(s.data(), s.size());
}

int COmron28::Run(std::unique_ptr<IOmron28CommandDispatcher> command) {
    if (!devkit::SerialUsable(port)) return result = kOmronNoAnswer;
    std::unique_lock lock(m_lock);
    result = kOmronOk;
    // What an earlier conversation left is cleared and the command installed before ENQ goes out.
    // The lock keeps the port thread from handling a quick reply until the wait below releases it.
    m_steps = 0;
    m_timeouts = 0;
    m_rx.clear();
    m_receiving = m_dle = false;
    m_current = std::move(command);
    SendControl({kEnq});
    // The port thread ends the conversation; a port thread that stopped cannot, so a
    // conversation without any port event for this long is given up.
    const auto stall = EventTimeout() * (kMaxTimeouts + 2);
    uint64_t seen = m_progress;
    while (m_current) {
        // Each port event ends the wait and starts a new one, so a long report may take longer
        // than the limit as long as something happens. With the default 3000 ms the limit is 5 × 3
        // = 15 s, beyond the four timeouts after which OnTimeout gives up.
        if (!m_ended.wait_for(lock, stall, [&] { return !m_current || m_progress != seen; })) {
            m_current.reset();
            result = kOmronNoAnswer;
            break;
        }
        seen = m_progress;
    }
    return result;
}

// Must be called with m_lock held. A failure already in result is kept, so callers set it first;
// clearing m_current is what lets Run() return.
void COmron28::End() {
    // A conversation the register broke off before its end did not do its work.
    if (m_current && result == kOmronOk && (!m_current->acknowledged || m_current->dataPending))
        result = kOmronRefused;
    m_current.reset();
    m_timeouts = 0;
    m_steps = 0;   // steps count within a conversation
    m_ended.notify_all();
}

void COmron28::SendData() {
    m_current->SendNext(false);
    // Marks a block as awaiting its ACK, so that a NAK or a timeout counts against it and not
    // against the bid.
    m_steps = 1;
    if (result == kOmronBadData) {   // the block could not be framed
        SendControl({kEot});
        End();
    }
}

void COmron28::Repeat() {
    if (!m_current->acknowledged) m_current->Start();
    else if (m_current->dataPending) m_current->SendNext(true);
}

void COmron28::OnReceive(const char* data, size_t length) {
    std::lock_guard lock(m_lock);
    ++m_progress;
    // Anything received starts the count again: only timeouts in a row end the conversation.
    m_timeouts = 0;
    for (size_t i = 0; i < length; ++i) OnByte(uint8_t(data[i]));
    m_ended.notify_all();
}

void COmron28::OnTimeout() {
    std::lock_guard lock(m_lock);
    ++m_progress;
    // A half-received block is dropped. Three silent timeouts in a row are tolerated and the
    // fourth ends with kOmronNoAnswer. Until then an open step is repeated or an unanswered bid
    // sent again; once the first block is acknowledged and no step is open, the link just waits.
    m_receiving = false;
    if (!m_current) {
        m_timeouts = 0;
    } else if (++m_timeouts > kMaxTimeouts) {
        result = kOmronNoAnswer;
        m_rx.clear();
        End();
    } else if (m_steps > 0) {
        Repeat();
    } else if (!m_current->acknowledged) {
        SendControl({kEnq});
    }
    m_ended.notify_all();
}

void COmron28::OnByte(uint8_t b) {
    // A DLE gives the next byte its meaning: STX opens a block, ETB or ETX closes it, and inside a
    // block another byte is data, so a doubled DLE is stored once.
    if (m_dle) {
        m_dle = false;
        if (b == kStx) {
            m_rx.clear();
            m_receiving = true;
        } else if (b == kEtb || b == kEtx) {
            if (!m_receiving) return;
            m_receiving = false;
            if (!m_current) return;
            const std::string block = std::move(m_rx);
            // A moved-from string has unspecified contents, so it is cleared before it collects
            // the next block.
            m_rx.clear();
            if (m_current->OnAnswer(block)) {
                SendControl({kAck});
            } else {
                result = kOmronBadData;
                SendControl({kBel});
            }
        } else if (m_receiving) {
            m_rx.push_back(char(b));
        }
        return;
    }
    if (m_receiving) {
        if (b == kDle) m_dle = true;
        else m_rx.push_back(char(b));
        if (m_rx.size() > kMaxStored) m_rx.clear();
        return;
    }
    if (b == kDle) {
        m_dle = true;
        return;
    }
    OnControl(b);
}

void COmron28::OnControl(uint8_t b) {
    switch (b) {
    case kBs: SendControl({kEnq}); return;
    case kBel: SendControl({kEot}); return;
    case kEnq: SendControl({kAck}); return;
    case kEot:
        // The register ends the conversation; End() decides from acknowledged and dataPending
        // whether the work was done.
        SendControl({kDle, kEot});
        if (m_current) End();
        return;
    case kNak:
        // Control characters come before the rule that idle bytes are ignored: with no step
        // counted (the bid refused, or nothing under way) DLE EOT ends the conversation.
        if (m_steps == 0) {
            SendControl({kDle, kEot});
            if (m_current) End();
            return;
        }
        if (!m_current) return;
        // A sent block starts at step 1, so three NAKs each bring a repeat (steps 2, 3 and 4) and
        // the fourth ends as refused.
        if (m_steps > kMaxSteps) {
            result = kOmronRefused;
            m_rx.clear();
            End();
            return;
        }
        ++m_steps;
        Repeat();
        return;
    case kAck:
        if (m_current) OnAck();
        return;
    default: return;
    }
}

void COmron28::OnAck() {
    IOmron28CommandDispatcher& c = *m_current;
    // The same ACK byte answers the bid and the first block; m_steps tells them apart, being 0 for
    // the bid and at least 1 once Start() has sent the block.
    if (!c.acknowledged && m_steps == 0) {
        // The register took the bid.
        m_steps = 1;
        c.Start();
        return;
    }
    m_steps = 0;
    if (!c.acknowledged) {
        c.acknowledged = true;
        // With no data to send, EOT gives up the line so the register can bid and send its report.
        // The command stays in place to receive it until the register's own EOT.
        if (c.dataPending) SendData();
        else SendControl({kEot});
        return;
    }
    if (c.dataPending) {
        SendData();
        return;
    }
    // The last block was taken and nothing is pending, so End() leaves the result as it stands.
    SendControl({kDle, kEot});
    End();
}
