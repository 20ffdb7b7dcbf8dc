/*
 * Carries payment operations to the terminal over UDP, collects the slips it sends over TCP, and
 * lays slip text out again for narrow printers. Exchange sends a datagram and waits; OnReceiveFrom
 * matches the answer by sequence number, stores it under m_lock and wakes the waiting call.
 * OnReceive cuts the TCP stream into messages at 0x04, acknowledges each and hands it to
 * OnMessage. The sequence and UN counters belong to the terminal's address and outlive the object.
 * m_socket must be set before Exchange can send.
 */
#include "server/external/yarus_p2100/yarus_p2100.h"

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/shutdown.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"

using namespace std::chrono_literals;

namespace {

std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// longestGap gets the widest run of blanks between two words; leading and trailing blanks do not
// count. Two blanks, AB, three blanks, C gives AB and C with a gap of 3.
std::vector<std::string> Words(const std::string& s, size_t* longestGap = nullptr) {
    std::vector<std::string> words;
    size_t gap = 0, run = 0;
    std::string word;
    for (char c : s) {
        if (c == ' ') {
            ++run;
            if (!word.empty()) words.push_back(std::move(word)), word.clear();
        } else {
            if (!words.empty() || !word.empty()) gap = std::max(gap, run);
            run = 0;
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(word);
    if (longestGap) *longestGap = gap;
    return words;
}

// Lines split at CR and LF; `terminated` tells whether a CR or LF followed the line.
struct SlipLine {
    std::string text;
    bool terminated;
};

// CR LF ends a line twice and so yields an extra empty line, which LayoutSlip skips.
std::vector<SlipLine> SplitLines(const std::string& text) {
    std::vector<SlipLine> lines;
    std::string current;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            lines.push_back({current, true});
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) lines.push_back({current, false});
    return lines;
}

// W is the width the terminal laid the slip out for, P the printer's, both counted in bytes. With
// P at 0 Center and Justify would cut words to nothing, so LayoutSlip then uses only Add.
class SlipLayout {
public:
    SlipLayout(size_t slipWidth, size_t printerWidth) : W(slipWidth), P(printerWidth) {}

    void Add(const std::string& line) { out += line + "\r"; }

    // Centred in P; a longer text wraps word by word.
    void Center(const std::string& text) {
        if (text.size() <= P) {
            const size_t left = (P - text.size()) / 2;
            Add(std::string(left, ' ') + text + std::string(P - left - text.size(), ' '));
            return;
        }
        std::string line;
        for (std::string word : Words(text)) {
            word = word.substr(0, P);
            if (line.empty()) {
                line = word;
            } else if (line.size() + 1 + word.size() <= P) {
                line += " " + word;
            } else {
                // line is at most P long here, so this call takes the short branch and the
                // recursion ends.
                Center(line);
                line = word;
            }
        }
        Center(line);
    }

    // A line that fills W and has a gap of two or more blanks is taken as columns: two or three
    // words are spread over P. Other lines wrap at words, and a word longer than P is cut. exact
    // marks a blank-led line whose text reached the right edge.
    void Justify(const std::string& line, bool exact) {
        const size_t before = line.size();
        size_t gap = 0;
        const std::vector<std::string> w = Words(Trim(line), &gap);
        const bool spread = before == W && gap > 1;
        if (spread && w.size() == 2) {
            // At least one blank must stay between the two words, or each gets its own centred
            // line. With P 24, words of 5 and 6 characters get 24 - 5 - 6 = 13 blanks.
            if (w[0].size() + 1 + w[1].size() > P) {
                Center(w[0]);
                Center(w[1]);
            } else {
                Add(w[0] + std::string(P - w[0].size() - w[1].size(), ' ') + w[1]);
            }
            return;
        }
        if (spread && w.size() == 3 && w[0].size() + w[1].size() + w[2].size() + 2 <= P) {
            const size_t s = P - w[0].size() - w[1].size() - w[2].size();
            Add(w[0] + std::string(s / 2, ' ') + w[1] + std::string(s - s / 2, ' ') + w[2]);
            return;
        }
        bool hadFull = false;
        std::string current;
        for (const std::string& word : w) {
            if (current.empty()) {
                current = word.substr(0, P);
            } else if (current.size() + 1 + word.size() <= P) {
                current += " " + word;
            } else {
                Add(current);
                hadFull = true;
                current = word.substr(0, P);
            }
        }
        // The last piece is set to the right edge if the line wrapped or was right-aligned on the
        // terminal's slip; otherwise it stays at the left.
        if (hadFull || exact)
            Add(std::string(P - std::min(P, current.size()), ' ') + current);
        else
            Add(current);
    }

    const size_t W, P;
    std::string out;
};

}  // namespace

// Sequence and UN must come first, because Exchange cuts a repeat down to these 4 + 8 = 12 bytes.
// An amount of 12345 (0x3039) goes out as 39 30 00 00; a negative one keeps its two's complement
// bits.
std::string BuildYarusRequest(uint32_t sequence, uint64_t un, uint8_t operation, int32_t amount, uint16_t currency) {
    std::string out;
    devkit::PutLittleEndian(out, sequence, 4);
    devkit::PutLittleEndian(out, un, 8);
    out.push_back(char(operation));
    devkit::PutLittleEndian(out, uint32_t(amount), 4);
    devkit::PutLittleEndian(out, currency, 2);
    return out;
}

// The terminal lays its slip out for its own width, which the longest separator line gives;
// registers with a narrow printer (18 to 31 columns) get it re-laid: blank-led short lines
// centred, lines with words at both ends spread over the printer's width, others wrapped.
std::string LayoutSlip(const std::string& text, int printerWidth) {
    const std::vector<SlipLine> lines = SplitLines(text);
    // W is the largest count of dashes in one terminated line, not the longest line's length. With
    // 32 dashes, a line of 40 characters keeps its first 32.
    size_t W = 0;
    for (const SlipLine& l : lines)
        if (l.terminated) W = std::max(W, size_t(std::count(l.text.begin(), l.text.end(), '-')));
    // Without a separator line the slip gives no width; cutting every line to nothing would lose
    // the slip, so its lines stay whole.
    const size_t keep = W == 0 ? std::string::npos : W;
    const bool narrow = printerWidth >= 18 && printerWidth <= 31;
    SlipLayout layout(W, narrow ? size_t(printerWidth) : 0);
    for (int i = 0; i < 5; ++i) layout.Add(" ");
    for (const SlipLine& l : lines) {
        if (l.text.empty()) continue;
        const std::string kept = l.text.substr(0, keep);
        if (!narrow) {
            layout.Add(kept);
        } else if (kept[0] == ' ') {
            // A blank at the end, or a length short of W, is read as centred text; a blank-led
            // line whose text reaches W goes to Justify as right-aligned.
            if (kept.back() == ' ' || kept.size() < W)
                layout.Center(Trim(kept));
            else
                layout.Justify(kept, kept.size() == W);
        } else {
            layout.Justify(kept, false);
        }
    }
    return layout.out;
}

namespace {

// Takes a dotted IPv4 address only, without a name lookup; anything else gives 0, which Exchange
// reports as kYarusUnknownHost.
uint32_t ResolveAddress(const std::string& address) {
    in_addr a{};
    return inet_pton(AF_INET, address.c_str(), &a) == 1 ? a.s_addr : 0;
}

}  // namespace

CYarusP2100::CYarusP2100(const std::string& address)
    : m_address(ResolveAddress(address)), m_numbers(NumbersOf(m_address)) {}

// The reference stays usable after the lock is released: std::map does not move its nodes, and the
// counters are atomic.
CYarusP2100::Numbers& CYarusP2100::NumbersOf(uint32_t address) {
    static std::mutex lock;
    static std::map<uint32_t, Numbers> numbers;   // never erased: a node stays where it is
    std::lock_guard guard(lock);
    return numbers[address];
}

// The number rises even if the clock is set back: with last at 1000, a clock of 1000 or 990 gives
// 1001. A failed compare_exchange_weak reloads last, so the next pass works from the newer value.
uint64_t CYarusP2100::NextUn() {
    const uint64_t now = uint64_t(std::time(nullptr));
    uint64_t last = m_numbers.un.load();
    uint64_t un = 0;
    do {
        un = std::max(now, last + 1);
    } while (!m_numbers.un.compare_exchange_weak(last, un));
    return un;
}

// Repeats the full request until something answers, kYarusSendsPerCycle times at most, then polls
// with short repeats while the status is kYarusAskAgain. One call at a time per object: m_sequence
// and m_answer hold the state of a single datagram.
int CYarusP2100::Exchange(uint64_t un, uint8_t operation, int32_t amount, uint16_t currency, std::string& data) {
    data.clear();
    if (m_address == 0 || !m_socket) return kYarusUnknownHost;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = m_address;
    to.sin_port = htons(uint16_t(kYarusTerminalPort));
    const auto wait = Timeout("yarus.answer", 1000ms);
    const auto pause = Timeout("yarus.repeat_pause", 300ms);
    // A terminal that answers "ask again" without end must not hold the register for ever.
    const auto deadline = std::chrono::steady_clock::now() + Timeout("yarus.payment", 300000ms);
    bool repeat = false;
    std::string answer;
    for (;;) {
        bool answered = false;
        for (int i = 0; i < kYarusSendsPerCycle && !answered; ++i) {
            std::string request;
            {
                // The new sequence and the cleared answer must be in place before the datagram
                // leaves, or a quick answer would be dropped. An answer that arrives before the
                // wait starts is found by the wait's predicate.
                std::lock_guard lock(m_lock);
                m_sequence = ++m_numbers.sequence;
                m_hasAnswer = false;
                m_answer.clear();
                request = BuildYarusRequest(m_sequence, un, operation, amount, currency);
            }
            if (repeat) request.resize(kYarusRepeatSize);
            if (!m_socket->SendTo(&to, request.data(), request.size())) return kYarusSendFailed;
            std::unique_lock lock(m_lock);
            answered = m_answered.wait_for(lock, wait, [&] { return m_hasAnswer; });
            // Copied under the lock, since a duplicate datagram may still overwrite m_answer.
            if (answered) answer = m_answer;
        }
        if (!answered) return kYarusNoAnswer;
        // An answer without even a status cannot be read.
        if (answer.empty()) return kYarusBadLength;
        repeat = true;
        std::this_thread::sleep_for(pause);
        if (uint8_t(answer[0]) == kYarusAskAgain) {
            // The process's stop ends it as a terminal that stops answering.
            if (std::chrono::steady_clock::now() >= CutByStop(deadline, StopCut::Exchange)) return kYarusNoAnswer;
            continue;
        }
        break;
    }
    const uint8_t status = uint8_t(answer[0]);
    // Tested before the length, so a busy answer may come without a UN. The other outcomes need
    // status (1) and UN (8), hence 9 bytes.
    if (status == kYarusTerminalBusy) return kYarusBusy;
    if (answer.size() < 9) return kYarusBadLength;
    if (devkit::ReadLittleEndian(answer, 1, 8) != un) return kYarusWrongUn;
    if (status == kYarusRefused) return kYarusNotDone;
    if (status != kYarusDone) return kYarusUnknownStatus;
    if (answer.size() - 9 > kYarusMaxData) return kYarusDataTooLong;
    data = answer.substr(9);
    return kYarusOk;
}

void CYarusP2100::OnReceiveFrom(const sockaddr_in* sender, socklen_t, const char* data, size_t length) {
    // Answers come only from the terminal (the socket's own peer filter says so too).
    if (!sender || sender->sin_addr.s_addr != m_address) return;
    // A full answer takes 4 + 9 + 139 = 152 bytes; the wider limit lets a longer one reach
    // Exchange, which reports kYarusDataTooLong.
    if (length < 4 || length > kYarusMaxDatagram) return;
    const uint32_t sequence = uint32_t(devkit::ReadLittleEndian(std::string_view(data, length), 0, 4));
    std::lock_guard lock(m_lock);
    // An answer to an earlier datagram is late: never the answer to this one.
    if (sequence != m_sequence) return;
    m_answer.assign(data + 4, length - 4);
    m_hasAnswer = true;
    m_answered.notify_all();
}

// One read may hold part of a message or several: A 04 B completes A and keeps B for the next
// read. A lone 0x04 gives an empty message, also acknowledged and passed on.
void CYarusP2100::OnReceive(int connection, const char* data, size_t length) {
    const int slot = CServerSocket::SlotOf(connection);
    if (slot < 0) return;
    std::vector<std::string> complete;
    bool overflow = false;
    {
        std::lock_guard lock(m_messageLock);
        Pending& p = m_messages[slot];
        // A different connection number in the same slot means a new connection, which must not
        // inherit the old one's unfinished bytes.
        if (p.connection != connection) p = Pending{connection, {}};
        for (size_t i = 0; i < length; ++i) {
            if (data[i] == kYarusEndOfMessage) {
                complete.push_back(std::move(p.bytes));
                p.bytes.clear();
            } else if (p.bytes.size() < kYarusMaxMessage) {
                p.bytes.push_back(data[i]);
            } else {
                overflow = true;
                break;
            }
        }
        if (overflow) m_messages.erase(slot);
    }
    // m_messageLock is released by now, so a slow OnMessage does not hold it. Messages completed
    // before an overflow are still delivered, then the connection is closed.
    for (const std::string& message : complete) {
        const char ack = kYarusEndOfMessage;
        if (m_socket) m_socket->Send(connection, &ack, 1);
        OnMessage(message);
    }
    if (overflow && m_socket) m_socket->CloseConnection(connection);
}

void CYarusP2100::OnError(const char* text) { LogPrint("[ПТ \"Yarus P2100\"] %s", text); }
