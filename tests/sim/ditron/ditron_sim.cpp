/*
 * Plays the register's side of a serial dialogue. Bytes from the DeviceLoop build up a server
 * frame, which is acknowledged and then run as a command, as a factory-number question or as the
 * answer to the register's own message. Own messages go out one at a time from m_queue, and none
 * leaves it until the server has read the parameters and then asked 'T'; the first 1F makes it do
 * both again. Public methods that touch the state take m_lock, and the private ones expect it
 * held.
 */
#include "tests/sim/ditron/ditron_sim.h"
#include "tests/sim/harness/test_scale.h"

#include <algorithm>
#include <thread>

namespace sim {

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kDle = 0x10, kStx = 0x02, kEtx = 0x03, kAck = 0x06, kNak = 0x15, kBel = 0x07, kWake = 0x1F;

// The XOR runs over the body with each doubled DLE counted once, and starts from ETX because the
// closing 03 is covered too. A body of 20 54 gives 03 ^ 20 ^ 54 = 77.
uint8_t Check(const std::string& body) {
    uint8_t x = kEtx;
    for (char c : body) x = uint8_t(x ^ uint8_t(c));
    return x;
}

// Reads packed digits most significant first: 12 34 gives 1234. A nibble above 9 is taken modulo
// 10.
uint64_t FromBcd(const std::string& s) {
    uint64_t v = 0;
    for (char c : s) v = v * 100 + ((uint8_t(c) >> 4) % 10) * 10 + (uint8_t(c) & 0x0F) % 10;
    return v;
}

}  // namespace

// Fills from the last byte backwards, two digits a byte, with zeros in front; Bcd(500, 2) is 05
// 00. Digits that do not fit are dropped from the top: Bcd(12345, 2) is 23 45.
std::string DitronSim::Bcd(uint64_t value, size_t bytes) {
    std::string out(bytes, '\0');
    for (size_t i = bytes; i-- > 0;) {
        out[i] = char((value % 10) | ((value / 10 % 10) << 4));
        value /= 100;
    }
    return out;
}

DitronSim::DitronSim(PtyPair& pty, bool model258, const std::string& factory) : m_258(model258), m_factory(factory) {
    // Its thread reads m_loop under the lock as soon as it runs.
    std::lock_guard lock(m_lock);
    m_loop = std::make_unique<DeviceLoop>(pty, m_lock, [this](uint8_t b) { OnByte(b); });
}

DitronSim::~DitronSim() {
    std::unique_ptr<DeviceLoop> loop;
    {
        std::lock_guard lock(m_lock);
        loop = std::move(m_loop);
    }
}

void DitronSim::TakeOff() {
    std::unique_ptr<DeviceLoop> loop;
    {
        std::lock_guard lock(m_lock);
        loop = std::move(m_loop);
        // A frame cut off by the pull is no frame; a message unanswered goes again.
        m_rx.clear();
        m_body.clear();
        m_dle = m_inFrame = m_checkNext = false;
        m_nak = m_expectRepeat = false;
        // The message goes back to the front, keeping the order in which m_doneCount numbers them.
        // SendNext will give it a fresh number when it goes out again.
        if (m_inFlight) {
            m_queue.push_front(m_inFlightMessage);
            m_inFlight = 0;
        }
    }
    // Its thread takes the lock: ended outside it.
    loop.reset();
}

void DitronSim::PutOn(PtyPair& pty) {
    std::lock_guard lock(m_lock);
    if (m_loop) return;
    m_loop = std::make_unique<DeviceLoop>(pty, m_lock, [this](uint8_t b) { OnByte(b); });
    m_loop->SetSilent(m_silent);
    // The device on the line goes on with the numbering it heard last, which may be another
    // register's, until this one speaks.
    m_numbered = false;
    m_unacked.clear();
    m_numberAnswers = 0;
    if (!m_inFlight) SendNext();
}

void DitronSim::SetSilent(bool silent) {
    std::lock_guard lock(m_lock);
    m_silent = silent;
    if (m_loop) m_loop->SetSilent(silent);
}

void DitronSim::Send(std::string bytes) {
    if (m_loop) m_loop->Send(std::move(bytes));
}

void DitronSim::SetFactory(const std::string& factory) {
    std::lock_guard lock(m_lock);
    m_factory = factory;
    m_numberAnswers = 0;
}

size_t DitronSim::NumberAnswers() {
    std::lock_guard lock(m_lock);
    return m_numberAnswers;
}

void DitronSim::SetWidths(size_t code, size_t sum) {
    std::lock_guard lock(m_lock);
    m_codeWidth = code;
    m_sumWidth = sum;
}

bool DitronSim::WaitIdentified(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + Scaled(limit);
    for (;;) {
        {
            std::lock_guard lock(m_lock);
            if (m_identified) return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
}

bool DitronSim::Announced() {
    std::lock_guard lock(m_lock);
    return m_linked;
}

void DitronSim::Queue(char letter, const std::string& data) {
    std::lock_guard lock(m_lock);
    m_queue.emplace_back(letter, data);
    m_own.Add();
    if (!m_inFlight) SendNext();
}

std::map<std::string, DitronGoods> DitronSim::Goods() {
    std::lock_guard lock(m_lock);
    return m_goods;
}

void DitronSim::AddGoods(const std::string& code, const DitronGoods& goods) {
    std::lock_guard lock(m_lock);
    m_goods[code] = goods;
}

void DitronSim::SetJournal(std::vector<std::string> records) {
    std::lock_guard lock(m_lock);
    m_journal.assign(records.begin(), records.end());
}

size_t DitronSim::JournalLeft() {
    std::lock_guard lock(m_lock);
    return m_journal.size();
}

size_t DitronSim::Repeats() {
    std::lock_guard lock(m_lock);
    return m_repeats;
}

size_t DitronSim::Acks() {
    std::lock_guard lock(m_lock);
    return m_acks;
}

size_t DitronSim::Commands() {
    std::lock_guard lock(m_lock);
    return m_commands;
}

void DitronSim::NakNext() {
    std::lock_guard lock(m_lock);
    m_nak = true;
}

void DitronSim::SendMessage(char letter, const std::string& data) {
    const uint8_t number = m_sequence++;
    std::string body{char(number), 0, 0, 0, letter};
    body += data;
    std::string f{char(kDle), char(kStx)};
    for (char c : body) {
        f.push_back(c);
        if (uint8_t(c) == kDle) f.push_back(c);
    }
    uint8_t check = Check(body);
    const bool spoiled = m_faults.TakeCorrupt();
    if (spoiled) check ^= 0x01;
    f += {char(kDle), char(kEtx), char(check)};
    // One the server drops (spoiled, or lost to silence or to no line) is never acknowledged, and
    // its number never read.
    if (m_linked && !spoiled && m_loop && !m_silent) {
        // First frame since PutOn: numbers from the old line no longer count. With m_acked empty,
        // CheckNumbering accepts any number until the server acknowledges a frame on this line.
        if (!m_numbered) {
            m_unacked.clear();
            m_acked.reset();
        }
        m_numbered = true;
        m_unacked.push_back(number);
    }
    Send(f);
}

// Accepts the last acknowledged number or any still outstanding, since the server may have read a
// frame whose acknowledgement is on its way. After a fresh start the BEL carries 1F and 20 is
// expected; the register's first frame is 20, and once 21 is sent too, both 20 and 21 pass until
// 21 is acknowledged.
void DitronSim::CheckNumbering(const std::string& body) {
    if (!m_linked || !m_numbered || !m_acked || body.empty()) return;
    const uint8_t number = uint8_t(body[0]);
    if (number == *m_acked || std::find(m_unacked.begin(), m_unacked.end(), number) != m_unacked.end()) return;
    Violation("a server frame numbered " + std::to_string(number) + ", the register's last " +
              std::to_string(m_unacked.empty() ? *m_acked : m_unacked.back()));
}

void DitronSim::SendNext() {
    m_inFlight = 0;
    if (m_queue.empty() || !m_identified || !m_loop) return;
    m_inFlightMessage = m_queue.front();
    m_queue.pop_front();
    m_inFlight = m_inFlightMessage.first;
    m_inFlightNumber = m_sequence;
    SendMessage(m_inFlightMessage.first, m_inFlightMessage.second);
}

// The answer to a command: the 258 puts one more byte in front.
void DitronSim::Answer(const std::string& data) { SendMessage('U', (m_258 ? std::string(1, '\0') : "") + data); }

void DitronSim::OnByte(uint8_t b) {
    // Tested first because the check byte is raw: a check of 10 is not doubled and must not be
    // taken for a DLE.
    if (m_checkNext) {
        m_checkNext = false;
        if (b != Check(m_body)) {
            Violation("bad check of a server frame");
            Send(std::string(1, char(kNak)));
        } else {
            // m_rx holds the frame from DLE STX to DLE ETX as it came, doubled bytes included and
            // the check left out; it serves only to compare a repeat.
            OnServerFrame(m_body, m_rx);
        }
        return;
    }
    if (!m_inFrame) {
        if (m_dle) {
            m_dle = false;
            if (b == kStx) {
                m_inFrame = true;
                m_body.clear();
                m_rx = std::string{char(kDle), char(kStx)};
            } else {
                Violation("DLE " + std::to_string(b));
            }
            return;
        }
        if (b == kDle) {
            m_dle = true;
        } else if (b == kWake) {
            if (!m_linked) {
                m_linked = true;
                // A register at its start is identified anew.
                m_parameters = m_identified = false;
                Send(std::string{char(kBel), char(m_sequence - 1), 0, 0, 0, 0, 0, 0});
                // The server's frames follow the BEL's number until the register's first.
                m_numbered = true;
                m_acked = m_sequence;
                m_unacked.clear();
            }
        } else if (b == kAck) {
            ++m_acks;
            // The oldest frame unacknowledged is acknowledged (one acknowledged with none
            // outstanding: the message in flight, as before the line was known).
            const bool inFlightAcked = m_unacked.empty() || m_unacked.front() == m_inFlightNumber;
            // An ACK carries no number, so it settles the oldest frame. With an answer numbered 30
            // and then a 'Y' numbered 31 outstanding, the first ACK retires 30 and only the second
            // completes the 'Y'.
            if (!m_unacked.empty()) {
                m_acked = m_unacked.front();
                m_unacked.pop_front();
            }
            // Acknowledged: a journal record is done; an F or B waits for its answer.
            if (m_inFlight == 'Y' && inFlightAcked) {
                m_own.Done(m_doneCount++);
                SendNext();
            }
        } else {
            Violation("byte " + std::to_string(b));
        }
        return;
    }
    m_rx.push_back(char(b));
    if (m_dle) {
        m_dle = false;
        // 10 10 stands for one 10 in the body and 10 03 ends the frame; after anything else the
        // frame is given up and the bytes that follow are read as lying outside one.
        if (b == kDle) {
            m_body.push_back(char(b));
        } else if (b == kEtx) {
            m_inFrame = false;
            m_checkNext = true;
        } else {
            Violation("DLE not doubled");
            m_inFrame = false;
        }
        return;
    }
    if (b == kDle) m_dle = true;
    else m_body.push_back(char(b));
}

void DitronSim::OnServerFrame(const std::string& body, const std::string& raw) {
    if (m_expectRepeat) {
        m_expectRepeat = false;
        if (raw == m_lastRaw) ++m_repeats;
        else Violation("the repeat differs from the frame");
    } else if (m_nak) {
        // The refused copy is not carried out, so the command runs once, when the repeat arrives;
        // only its raw bytes are kept to compare.
        m_nak = false;
        m_lastRaw = raw;
        m_expectRepeat = true;
        Send(std::string(1, char(kNak)));
        return;
    }
    // Acknowledged before its contents are judged, so a short or unknown frame still gets its ACK.
    // The numbering is checked before any answer goes out, as an answer would add its own number
    // to the accepted ones.
    Send(std::string(1, char(kAck)));
    CheckNumbering(body);
    if (body.size() < 3) {
        Violation("short frame");
        return;
    }
    const std::string data = body.substr(2);
    if (data[0] == 'U' && data.size() >= 3) {
        ++m_commands;
        const uint8_t sub = uint8_t(data[2]);
        const std::string rec = data.substr(3);
        switch (sub) {
        case 1: {
            std::string a(24, '\0');
            a[14] = 0x06;
            a[15] = char(m_codeWidth);
            a[16] = char(kNameWidth);
            a.replace(17, 2, Bcd(500, 2));
            a.replace(19, 2, Bcd(m_journal.size(), 2));
            a[21] = char(m_sumWidth);
            a[22] = char(kQuantityWidth);
            a[23] = char(kPriceWidth);
            m_parameters = true;
            Answer(a);
            return;
        }
        case 15:
            m_goods.clear();
            Answer(std::string(1, '\0'));
            return;
        case 2:
        case 6: {
            // With the default widths a record is 6 + 20 + 6 + 3 * 5 = 47 bytes: code at 0, name
            // at 6, tax at 30, price at 32. The bytes after the price are not read.
            if (rec.size() != m_codeWidth + kNameWidth + 6 + 3 * m_sumWidth) {
                Violation("goods record of " + std::to_string(rec.size()) + " bytes");
                Answer(std::string(1, char(255)));
                return;
            }
            // Going through a number strips leading zeros: 00 00 00 00 12 34 becomes the key
            // "1234". AddGoods must be given codes in the same form for command 2 to find them.
            const std::string code = std::to_string(FromBcd(rec.substr(0, m_codeWidth)));
            if (sub == 2 && m_goods.count(code)) {
                Answer(std::string(1, char(3)));
                return;
            }
            DitronGoods g;
            g.name = rec.substr(m_codeWidth, kNameWidth);
            while (!g.name.empty() && g.name.back() == ' ') g.name.pop_back();
            g.tax = uint8_t(FromBcd(rec.substr(m_codeWidth + kNameWidth + 4, 1)));
            g.price = FromBcd(rec.substr(m_codeWidth + kNameWidth + 6, m_sumWidth));
            m_goods[code] = g;
            Answer(std::string(1, '\0'));
            return;
        }
        case 10:
            if (m_journal.empty()) {
                Answer(std::string(1, char(7)));
            } else {
                Answer(std::string(1, '\0') + m_journal.front());
                m_journal.pop_front();
            }
            return;
        default:
            Violation("command " + std::to_string(sub));
            Answer(std::string(1, char(255)));
            return;
        }
    }
    if (data == "T") {
        // A 'T' that comes before command 1 is answered but identifies nothing, so the queue stays
        // shut.
        m_identified = m_parameters;
        SendMessage('T', std::string(2, '\0') + m_factory);
        ++m_numberAnswers;
        if (m_identified && !m_inFlight) SendNext();
        return;
    }
    // The answer to the message in flight.
    if (m_inFlight != 'F' && m_inFlight != 'B') {
        Violation("answer out of turn");
        return;
    }
    // Messages finish in the order they were queued, so a running count is the index; reply and
    // completion must use the same value, hence the increment only on the second.
    m_own.Reply(m_doneCount, data);
    m_own.Done(m_doneCount++);
    SendNext();
}

}  // namespace sim
