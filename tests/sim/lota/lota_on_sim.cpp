/*
 * Plays a register that speaks only when spoken to: it grants the line when the server announces
 * itself, takes one frame for that grant, works out the answer from its goods, journal and
 * settings, and sends it. The base class runs the link thread and calls OnToken, OnFrame and
 * OnIdle with m_lock held, and m_granted carries the grant between them. The setters and getters
 * take the same lock from the test's side. The record builders touch no state; they make the byte
 * strings a test puts into the goods table and the journal.
 */
#include "tests/sim/lota/lota_sim.h"

#include "tests/sim/harness/scripted_peer.h"

namespace sim {

namespace {

uint8_t U8(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }
uint8_t Bcd(unsigned v) { return uint8_t(((v / 10) % 10) << 4 | (v % 10)); }

// Goods numbers run from 0 to one below this figure, since Answer refuses a number equal to it. A
// model not listed gets 4000.
uint32_t CapacityOf(uint8_t model) {
    switch (model) {
    case 1: return 5100;
    case 2: return 6300;
    case 3: return 7000;
    case 4: return 8200;
    default: return 4000;
    }
}

}  // namespace

LotaOnSim::LotaOnSim(PtyPair& pty, uint8_t address) : LotaLinkSim(pty, address) {
    m_serverHeader1 = address | 0xE0;
    m_serverHeader2 = 0x0F;
    // Started last: the link thread compares incoming frames with the two header bytes above and
    // calls this class's overrides.
    Start();
}

// The thread calls this class's overrides and uses its members, so it has to end here; by the time
// the base destructor stops it, they are gone.
LotaOnSim::~LotaOnSim() { Stop(); }

void LotaOnSim::SetIdentity(const std::string& digits, uint8_t day, uint8_t month, uint8_t year, uint8_t hour,
                            uint8_t minute) {
    std::lock_guard lock(m_lock);
    m_factory = digits;
    m_day = day;
    m_month = month;
    m_year = year;
    m_hour = hour;
    m_minute = minute;
}

void LotaOnSim::SetConfig(uint8_t first, uint8_t model) {
    std::lock_guard lock(m_lock);
    m_config1 = first;
    m_model = model;
}

std::pair<uint8_t, uint8_t> LotaOnSim::Config() {
    std::lock_guard lock(m_lock);
    return {m_config1, m_model};
}

void LotaOnSim::SetGoods(uint16_t number, const std::string& record) {
    std::lock_guard lock(m_lock);
    m_goods[number] = record;
}

std::map<uint16_t, std::string> LotaOnSim::Goods() {
    std::lock_guard lock(m_lock);
    return m_goods;
}

// Builds 66 bytes: three zero bytes, the code twice in 6 bytes each, the name in 34, the price in
// 8, the department in 1 and the sold quantity in 8. The name is padded with spaces or cut to fit.
// The leading three bytes stand where a goods write has its request byte and number.
std::string LotaOnSim::GoodsRecord(uint64_t code, const std::string& name, double price, uint8_t decimals,
                                   uint8_t department, double sold) {
    std::string r{0, 0, 0};
    r += BigEndian(code, 6) + BigEndian(code, 6);
    std::string n = name;
    n.resize(34, ' ');
    r += n;
    r += LotaAmount(price, decimals);
    r.push_back(char(department));
    r += LotaAmount(sold, 3);
    return r;
}

void LotaOnSim::AddJournal(const std::string& record) {
    std::lock_guard lock(m_lock);
    m_journal.push_back(record);
}

size_t LotaOnSim::JournalSize() {
    std::lock_guard lock(m_lock);
    return m_journal.size();
}

std::string LotaOnSim::SaleRecord(uint8_t type, uint64_t code, double quantity, double price, uint8_t department) {
    return std::string(1, char(type)) + BigEndian(code, 6) + LotaAmount(quantity, 3) + LotaAmount(price, 2) +
           char(department);
}

std::string LotaOnSim::DiscountRecord(double amount) {
    return std::string{7, 0, 0} + LotaAmount(amount, 2) + std::string(8, '\0');
}

// Date and time go as BCD, so minute 45 becomes the byte 0x45, while the cashier goes as a plain
// binary byte.
std::string LotaOnSim::CloseRecord(uint8_t type, uint64_t client, double total, uint16_t number, uint8_t day,
                                   uint8_t month, uint8_t year, uint8_t hour, uint8_t minute, uint8_t cashier) {
    return std::string(1, char(type)) + BigEndian(client, 6) + LotaAmount(total, 2) + BigEndian(number, 2) +
           std::string{char(Bcd(day)), char(Bcd(month)), char(Bcd(year)), char(Bcd(hour)), char(Bcd(minute)),
                       char(cashier)};
}

int LotaOnSim::Access() {
    std::lock_guard lock(m_lock);
    return m_access;
}

// Only requests of the given kind use up the skip: with a skip of 2, two of them are answered as
// usual and the third gets the status. The failure then disarms itself.
void LotaOnSim::FailNext(uint8_t request, uint8_t status, int skip) {
    std::lock_guard lock(m_lock);
    m_failRequest = request;
    m_failStatus = status;
    m_failSkip = skip;
}

void LotaOnSim::IgnoreRequests(int request) {
    std::lock_guard lock(m_lock);
    m_ignoredRequest = request;
}

void LotaOnSim::OnToken(uint8_t token) {
    if (token == 0x00) return;  // the server took an answer
    if (token == (m_address | 0xE0)) {
        // Announcements that piled up while the device was busy are granted once.
        if (m_granted) return;
        m_granted = true;
        m_grantedAt = std::chrono::steady_clock::now();
        SendBytes(std::string(1, char(token)));
        return;
    }
    Violation("unexpected token " + Hex(std::string(1, char(token))));
}

// A grant the server did not use (it had given up) lapses, the device's own time-out; the
// server's next announcement is granted anew. It is judged as of the read that found nothing
// more: a request written in time and read late still finds the line granted.
void LotaOnSim::OnIdle() {
    if (m_granted && ReadAt() - m_grantedAt > std::chrono::milliseconds(150)) m_granted = false;
}

void LotaOnSim::OnFrame(const std::string& data) {
    if (!m_granted) {
        Violation("request without the line " + Hex(data));
        return;
    }
    m_granted = false;
    RecordRequest(data);
    if (!data.empty() && int(U8(data, 0)) == m_ignoredRequest) return;
    std::string answer;
    // Answer reports broken requests through Violation, so a count that has grown means the
    // request gets no reply, even if Answer returned one.
    const size_t violations = ViolationCount();
    if (!data.empty() && int(U8(data, 0)) == m_failRequest && m_failSkip-- == 0) {
        m_failRequest = -1;
        answer = std::string(1, char(m_failStatus));
    } else {
        answer = Answer(data);
    }
    // A request that breaks the protocol is not answered.
    if (answer.empty() || ViolationCount() != violations) return;
    // This may let go of m_lock while it waits, so the answer is complete before the call and no
    // state is read after it.
    WaitOrderedDelay();
    SendFrame(0x0F, m_address | 0xE0, answer);
}

std::string LotaOnSim::Answer(const std::string& r) {
    const uint8_t request = U8(r, 0);
    auto expectSize = [&](size_t n) {
        if (r.size() != n) Violation("request " + Hex(r) + " of a wrong length");
    };
    switch (request) {
    case 0x0B: {
        expectSize(1);
        std::string a{0, char(Bcd(m_day)), char(Bcd(m_month)), char(Bcd(m_year)), char(Bcd(m_hour)),
                      char(Bcd(m_minute))};
        // Digits are packed in pairs from the end, the later digit in the high nibble: "12345678"
        // gives 87 65 43 21. The string must hold at least eight digits.
        for (int i = 0; i < 4; ++i)
            a.push_back(char((m_factory[size_t(7 - 2 * i)] - '0') << 4 | (m_factory[size_t(6 - 2 * i)] - '0')));
        return a;
    }
    case 0x0F: expectSize(1); return std::string{0, char(m_config1), char(m_model)};
    case 0x0E:
        expectSize(3);
        // The configuration can change only while the journal is empty; otherwise status 4 goes
        // back and both values stay.
        if (!m_journal.empty()) return std::string(1, '\x04');
        m_config1 = U8(r, 1);
        m_model = U8(r, 2);
        return std::string(1, '\0');
    case 0x07:
    case 0x08:
    case 0x0C:
        expectSize(1);
        m_access = request == 0x07 ? 1 : request == 0x0C ? 2 : 0;
        return std::string(1, '\0');
    case 0x06:
        expectSize(1);
        m_goods.clear();
        return std::string(1, '\0');
    case 0x0A:
        expectSize(3);
        m_journal.clear();
        return std::string(1, '\0');
    case 0x09: {
        expectSize(3);
        const size_t n = size_t(U8(r, 1)) << 8 | U8(r, 2);
        if (m_access != 1) Violation("journal read while the register is closed");
        if (n >= m_journal.size()) return std::string(2, '\0');  // a record of type 0 ends the journal
        return std::string(1, '\0') + m_journal[n];
    }
    case 0x02: {
        expectSize(3);
        const size_t n = size_t(U8(r, 1)) << 8 | U8(r, 2);
        if (n >= CapacityOf(m_model)) return std::string(1, '\x01');
        // Here n counts the stored records in order of number and is not itself a goods number:
        // with goods 5 and 9 stored, n = 1 reads 9. Past the last record but within capacity the
        // answer is all zeros.
        if (n >= m_goods.size()) return std::string(kGoodsRecord, '\0');
        auto it = m_goods.begin();
        std::advance(it, long(n));
        std::string a = it->second;
        // A record stored by a goods write still begins with its request byte 0x01, which would be
        // read as a status.
        a[0] = 0;
        return a;
    }
    case 0x01: {
        if (r.size() != kGoodsRecord) {
            Violation("goods write of " + std::to_string(r.size()) + " bytes");
            return "";
        }
        if (r.substr(3, 6) != r.substr(9, 6)) Violation("goods write with two codes");
        if (r.substr(3, 6) == std::string(6, '\0')) Violation("goods write without a code");
        const uint16_t number = uint16_t(U8(r, 1) << 8 | U8(r, 2));
        if (number >= CapacityOf(m_model)) return std::string(1, '\x01');
        m_goods[number] = r;
        return std::string(1, '\0');
    }
    default: Violation("unknown request " + Hex(r)); return "";
    }
}

}  // namespace sim
