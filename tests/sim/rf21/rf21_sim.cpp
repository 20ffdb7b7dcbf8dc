/*
 * Simulates the printer with two flows that share state under m_lock. The ticker thread sends a
 * status byte about every 15 ms while the printer is idle, and m_loop hands the host's bytes to
 * OnByte, which collects them up to CR. OnCommand then logs the command, lets Handle change the
 * printer's state and choose the result, applies the faults a test has armed, and sends the framed
 * answer. A host has to wait for an invitation before a command, register a cashier before opening
 * a document, and close that document before opening another.
 */
#include "tests/sim/rf21/rf21_sim.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/text.h"

namespace sim {

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kFrameStart = 0xFF, kInvite = 0x80, kRefuse = 0xA0;

// Packs two decimal digits into a byte, from the last byte to the first. Bcd(2024, 2) writes 0x24,
// divides by 100 and writes 0x20. Missing digits become leading zeros, and digits that do not fit
// are dropped from the left.
std::string Bcd(unsigned long long value, size_t bytes) {
    std::string out(bytes, '\0');
    for (size_t i = bytes; i-- > 0; value /= 100) out[i] = char(((value / 10 % 10) << 4) | (value % 10));
    return out;
}

bool Starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

Rf21Sim::Rf21Sim(PtyPair& pty, const std::string& cashierPassword)
    : m_pty(pty), m_cashierPassword(cashierPassword), m_ticker([this] { Tick(); }) {
    if (!m_pty.WatchSlave()) Violation("the port's input cannot be watched");
}

Rf21Sim::~Rf21Sim() {
    // The ticker uses m_loop, m_faults and the lock, so it has to end before the members are
    // destroyed.
    m_stop = true;
    m_ticker.join();
}

void Rf21Sim::Tick() {
    while (!m_stop) {
        std::this_thread::sleep_for(15ms);
        if (m_silent) continue;
        std::lock_guard l(m_lock);
        // A printer at work on a command invites no other until its answer has gone.
        if (!m_rx.empty() || m_loop.Sending() || m_faults.Holding()) continue;
        // Read once, so that the byte sent, m_invited and the counter agree on its kind. A refusal
        // also withdraws an earlier invitation.
        const bool refusing = m_refusing;
        m_loop.Send(std::string(1, char(refusing ? kRefuse : kInvite)));
        m_invited = !refusing;
        ++(refusing ? m_refusals : m_invitations);
    }
}

// ---- state ---------------------------------------------------------------------------------------

void Rf21Sim::SetFiscal(bool fiscal) { std::lock_guard l(m_lock); m_fiscal = fiscal; }
void Rf21Sim::SetCashier(bool registered) { std::lock_guard l(m_lock); m_cashier = registered; }
bool Rf21Sim::CashierRegistered() { std::lock_guard l(m_lock); return m_cashier; }
void Rf21Sim::SetReceiptNumber(int number) { std::lock_guard l(m_lock); m_receiptNumber = number; }
std::vector<Rf21Document> Rf21Sim::Documents() { std::lock_guard l(m_lock); return m_documents; }
std::string Rf21Sim::Clock() {
    std::lock_guard l(m_lock);
    char text[32];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", m_day, m_month, m_year, m_hour, m_minute,
                  m_second);
    return text;
}
std::vector<std::string> Rf21Sim::Commands() { std::lock_guard l(m_lock); return m_commands; }

void Rf21Sim::SetSilent(bool silent) {
    m_silent = silent;
    m_loop.SetSilent(silent);
}
void Rf21Sim::SetRefusing(bool refusing) {
    unsigned long sent = 0;
    {
        // The ticker picks each status byte under the lock: none of the old kind goes once this
        // is let go.
        std::lock_guard l(m_lock);
        m_refusing = refusing;
        // Taken under the same lock as the switch, so a count above this one proves that a status
        // byte of the new kind was sent after it.
        sent = refusing ? m_refusals : m_invitations;
    }
    // The host reads its port in order: once it has read a status byte of the new kind, every
    // byte of the old kind has reached the host's link, and none can answer its next command.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The wait relies on the ticker. While the printer is silent no status byte goes, so the call
    // runs its full 5 seconds and ends in a violation.
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard l(m_lock);
            const unsigned long now = refusing ? m_refusals : m_invitations;
            if (now > sent && !m_loop.Sending() && m_pty.UnreadBySlave() == 0) return;
        }
        std::this_thread::sleep_for(1ms);
    }
    Violation(refusing ? "the host never read the refusal after the invitations"
                       : "the host never read the invitation after the refusals");
}
// The text must equal the whole command without its CR, not just its beginning. A second call for
// the same command replaces the result.
void Rf21Sim::FailOnce(const std::string& command, int result) { std::lock_guard l(m_lock); m_failOnce[command] = result; }

void Rf21Sim::UnsolicitedBeforeNextAnswer() { std::lock_guard l(m_lock); m_unsolicited = true; }
void Rf21Sim::SetMute(bool mute) { std::lock_guard l(m_lock); m_mute = mute; }
bool Rf21Sim::Answering() { std::lock_guard l(m_lock); return m_loop.Sending() || m_faults.Holding(); }

void Rf21Sim::Violation(const std::string& what) { m_violations->Report(what); }

// ---- wire ----------------------------------------------------------------------------------------

std::string Rf21Sim::Frame(int result, int type, const std::string& data) const {
    // The length byte counts the result, the type and the data, but not the start byte or itself.
    // Receipt number 7 answers "$CY" as FF 06 00 1E 00 00 00 07.
    const std::string body = std::string(1, char(result)) + char(type) + data;
    return std::string(1, char(kFrameStart)) + char(body.size()) + body;
}

void Rf21Sim::OnByte(uint8_t c) {
    // Tested on the first byte of a command only. OnByte takes no lock itself, so m_lock must
    // already be held when it is called.
    if (m_rx.empty() && !m_invited) Violation("command without an invitation");
    m_rx.push_back(char(c));
    if (c != '\r') return;
    std::string text;
    text.swap(m_rx);
    text.pop_back();
    // One invitation is good for one command; the next has to wait for another status byte.
    m_invited = false;
    OnCommand(text);
}

void Rf21Sim::OnCommand(const std::string& text) {
    m_commands.push_back(Cp866ToCp1251(text));
    int result = 0, type = 0;
    // Runs before the armed failure is looked up, so a command made to fail has still changed the
    // state: "$CP" with a forced result closes and stores its document all the same.
    std::string data = Handle(text, result, type);
    for (auto f = m_failOnce.begin(); f != m_failOnce.end(); ++f)
        if (text == f->first) {
            result = f->second;
            type = 0;
            data.clear();
            m_failOnce.erase(f);
            break;
        }
    // A muted printer has still carried out the command and used up a matching FailOnce; only the
    // answer is dropped.
    if (m_mute) return;
    std::string out;
    if (m_unsolicited) {
        m_unsolicited = false;
        out = Frame(0, 15, std::string(1, '\x01'));
    }
    out += Frame(result, type, data);
    m_faults.Send(m_loop, std::move(out));
}

std::string Rf21Sim::Handle(const std::string& text, int& result, int& type) {
    // Guards the commands that belong to a document: without an open one it records a violation
    // and sets result 26.
    auto needOpen = [&] {
        if (!m_open) {
            Violation("'" + text + "' without an open document");
            result = 26;
        }
        return m_open;
    };
    if (text == "$ZR") {
        type = 9;
        // The sum 90000012345678 has 14 digits and fills the 7 bytes exactly: 90 00 00 12 34 56
        // 78.
        return Bcd(12345678ULL + 90000000000000ULL, 7);
    }
    if (text == "$TY") {
        type = 2;
        return Bcd(unsigned(m_year), 2) + Bcd(unsigned(m_month), 1) + Bcd(unsigned(m_day), 1) +
               Bcd(unsigned(m_hour), 1) + Bcd(unsigned(m_minute), 1) + Bcd(unsigned(m_second), 1);
    }
    if (text == "$YS") {
        type = 11;
        return std::string(1, char(m_cashier ? 5 : 0));
    }
    if (text == "$YD") {
        if (m_fiscal) result = 32;
        return {};
    }
    if (Starts(text, "$YE*")) {
        // Four characters of command and 14 digits make 18.
        if (text.size() != 18) Violation("access password of " + std::to_string(text.size() - 4) + " digits");
        m_accessGiven = true;
        return {};
    }
    if (Starts(text, "$YA")) {
        if (text.size() != 10 || text[5] != '*') Violation("cashier fields: " + text);
        if (m_fiscal && !m_accessGiven) {
            result = 17;
            return {};
        }
        // The fields lie as in "$YA01*0012": cashier at 3, star at 5, password at 6. Passwords are
        // compared as numbers, so "0012" matches "12". A mismatch still answers with result 0, and
        // the host learns of it through "$YS".
        m_cashier = text.substr(3, 2) == "01" && std::atoi(text.c_str() + 6) == std::atoi(m_cashierPassword.c_str());
        return {};
    }
    if (text == "$YC") {
        m_cashier = false;
        m_accessGiven = false;
        return {};
    }
    if (text == "$CY") {
        type = 30;
        return Bcd(unsigned(m_receiptNumber), 4);
    }
    if (text == "$ES01") return {};
    if (Starts(text, "$CC")) {
        if (!m_cashier) {
            result = 22;
            return {};
        }
        // An unfinished document stays open: the printer takes no other until it is closed.
        if (m_open) {
            result = 26;
            return {};
        }
        m_open = true;
        m_document = Rf21Document{};
        m_document.kind = std::atoi(text.c_str() + 3);
        return {};
    }
    if (Starts(text, "$DS")) {
        // "$DS15/03/2024" has 13 characters with slashes at 5 and 8; atoi stops at each slash.
        if (text.size() != 13 || text[5] != '/' || text[8] != '/') Violation("date fields: " + text);
        m_day = std::atoi(text.c_str() + 3), m_month = std::atoi(text.c_str() + 6), m_year = std::atoi(text.c_str() + 9);
        if (m_month < 1 || m_month > 12) result = 2;
        return {};
    }
    if (Starts(text, "$TS")) {
        if (text.size() != 11 || text[5] != ':' || text[8] != ':') Violation("time fields: " + text);
        m_hour = std::atoi(text.c_str() + 3), m_minute = std::atoi(text.c_str() + 6), m_second = std::atoi(text.c_str() + 9);
        return {};
    }
    if (Starts(text, "@1")) {
        if (text.size() > 18) Violation("text line longer than 16");
        if (needOpen()) m_document.texts.push_back(Cp866ToCp1251(text.substr(2)));
        return {};
    }
    if (text == "$V0" || text == "$VN") {
        needOpen();
        return {};
    }
    if (Starts(text, "$V1 ")) {
        if (needOpen()) m_document.amounts.push_back(text.substr(4));
        return {};
    }
    if (Starts(text, "$VA")) {
        if (!needOpen()) return {};
        m_document.discount = text.substr(3);
        double goods = 0;
        for (const std::string& a : m_document.amounts) goods += std::atof(a.c_str());
        double percent = 0;
        if (!m_document.discount.empty()) {
            percent = std::atof(m_document.discount.c_str() + 1);
            if (m_document.discount[0] == '-') percent = -percent;
            else if (m_document.discount[0] != '+') Violation("discount sign");
        }
        type = 17;
        // Multiplying by 100 + percent applies the discount and turns the sum into hundredths in
        // one step. Amounts of 100.00 and 50.00 with "-10" give 150 * 90 = 13500, that is 135.00.
        // Rounding matters because a double such as 1.15 * 100 falls just below 115.
        return std::string(16, '\0') + Bcd((unsigned long long)std::llround(goods * (100 + percent)), 8);
    }
    if (Starts(text, "$VI ")) {
        if (needOpen()) m_document.tendered = text.substr(4);
        return {};
    }
    if (Starts(text, "$VB")) {
        if (needOpen()) m_document.paymentKind = std::atoi(text.c_str() + 3);
        return {};
    }
    if (Starts(text, "$VJ ") || Starts(text, "$VF ")) {
        if (needOpen()) m_document.cash = text.substr(4);
        return {};
    }
    if (text == "$VX" || text == "$VZ" || text == "$FW") {
        if (needOpen()) m_document.texts.push_back(text);
        if (text == "$FW" && !m_fiscal) Violation("fiscal report on a non-fiscal printer");
        return {};
    }
    if (text == "$CP") {
        if (!needOpen()) return {};
        m_document.closed = true;
        // Only closed documents get into the list, so Documents does not show one still open. The
        // receipt number moves on for kinds 1 and 2 alone.
        m_documents.push_back(m_document);
        m_open = false;
        if (m_document.kind == 1 || m_document.kind == 2) ++m_receiptNumber;
        return {};
    }
    Violation("unknown command " + text);
    result = 1;
    return {};
}

}  // namespace sim
