/*
 * Builds the scale's binary records and exchanges them with it over UDP, one acknowledged request
 * at a time. Request opens the gate, transmits and waits; OnReceiveFrom recognises an
 * acknowledgement, sets m_acknowledged under the gate's lock and notifies the waiting call. LogOn,
 * LogOff and Identify are requests with fixed codes built on that path.
 */
#include "server/peripherals/aclas/aclas.h"

#include <cstdlib>
#include <ctime>

#include "common/text.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"

using namespace std::chrono_literals;

// Skipped empty tokens take no position, so a field's index is its place among the non-empty ones.
std::vector<std::string> AclasInfoFields(std::string_view eqInfo) {
    std::vector<std::string> fields;
    size_t at = 0;
    while (fields.size() < 4) {
        at = eqInfo.find_first_not_of('\t', at);
        if (at == std::string_view::npos) break;
        const size_t end = eqInfo.find('\t', at);
        fields.emplace_back(eqInfo.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) break;
        at = end;
    }
    return fields;
}

// The field widths add up to kAclasRecordSize: 36 + 3 + 1 + 1 + 1 + 1 + 4 + 1 + 2 + 2 + 7 + 5 =
// 64. Values must already fit their fields; SendPlu checks the goods numbers.
std::string AclasRecord(const AclasPlu& plu, const AclasSettings& settings) {
    std::string r = devkit::FitText(CutTo(plu.name, kAclasNameWidth), kAclasNameWidth, '\0');
    r += devkit::NumberToPackedBcd(plu.npp, 3);
    r.push_back(char(settings.label));
    r.push_back('\0');
    r += devkit::NumberToPackedBcd(plu.piece ? settings.piecePrefix : settings.weighedPrefix, 1);
    r.push_back(char(settings.format));
    r += devkit::NumberToPackedBcd(plu.price, 4);
    r.push_back(plu.piece ? 0x0A : 0x04);
    devkit::PutLittleEndian(r, plu.shelfDays, 2);
    devkit::PutLittleEndian(r, plu.hasText ? plu.npp : 0, 2);
    r += std::string(7, '\0');
    r += devkit::NumberToPackedBcd(plu.itemCode, 5);
    return r;
}

std::string AclasTextBlock(const std::vector<std::string>& lines) {
    std::string b(7, '\0');
    size_t slot = 0;
    for (const std::string& line : lines) {
        if (line.empty() || slot > 7) continue;
        if (slot > 0) {
            // Keeps the next offset at 255 or less, so it fits its byte and leaves room for at
            // least one character.
            if (b.size() + 2 >= kAclasTextSize) break;
            b += "\xFF\xFF";
            b[slot - 1] = char(b.size());
        }
        const size_t room = kAclasTextSize - b.size();
        b += CutTo(CutTo(line, kAclasLineWidth), room);
        ++slot;
    }
    b.resize(kAclasTextSize, '\0');
    return b;
}

std::string AclasDatagram(uint8_t command, uint16_t subCode, std::string_view data) {
    std::string d(1, char(command));
    devkit::PutLittleEndian(d, subCode, 2);
    d += data;
    return d;
}

CPinnacle::CPinnacle(CSerial& port) : CDualLink(Kind::Udp, port) {}

CPinnacle::~CPinnacle() { Shutdown(); }

// The caller's port is ignored; the scale is addressed at kAclasPort.
bool CPinnacle::SetUdpPeer(const char* host, int) { return CClientSocket::SetUdpPeer(host, kAclasPort); }

bool CPinnacle::Request(uint8_t command, uint16_t subCode, std::string_view data) {
    const std::string datagram = AclasDatagram(command, subCode, data);
    if (datagram.size() > kAclasMaxDatagram) return false;
    auto lock = m_gate.Hold();
    if (!m_gate.Begin(lock)) return false;
    // Cleared before sending and outside any wait, so an acknowledgement that beats the Wait call
    // is still seen. The lock is dropped for the transmission.
    m_acknowledged = false;
    lock.unlock();
    const bool sent = Transmit(datagram);
    lock.lock();
    if (!sent) {
        m_gate.End(lock, false);
        m_answers.Set(false);
        return false;
    }
    const bool answered = m_gate.Wait(lock, Timeout("aclas.answer", 3000ms), [&] { return m_acknowledged; });
    m_gate.End(lock, !answered);
    m_answers.Set(answered);
    return answered;
}

void CPinnacle::OnReceiveFrom(const char* data, size_t length) {
    auto lock = m_gate.Hold();
    if (!m_gate.Accepting(lock)) return;
    const std::string_view d(data, length);
    // Either form completes whichever request is waiting; only the identification datagram also
    // sets m_ident.
    if (length == 1 && d[0] == 0x02) {
        m_acknowledged = true;
    } else if (length == kAclasIdentSize && d.substr(0, 3) == std::string_view("\x0E\x03\x00", 3)) {
        m_ident = devkit::FieldText(d.substr(4, 6));
        m_acknowledged = true;
    } else {
        return;
    }
    m_gate.Notify(lock);
}

bool CPinnacle::LogOn() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::string data = m_password;
    // tm_year counts from 1900, so 2025 is 125 and goes out as 25; tm_mon counts from 0.
    for (int v : {tm.tm_year - 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec})
        data += devkit::NumberToPackedBcd(uint64_t(v), 1);
    return Request(kAclasSession, kAclasLogOn, data);
}

bool CPinnacle::LogOff() { return Request(kAclasSession, kAclasLogOff, m_password); }

std::string CPinnacle::Identify() {
    {
        auto lock = m_gate.Hold();
        // Without this, a scale that answers with the bare 02 would leave an earlier
        // identification to be returned.
        m_ident.clear();
    }
    if (!Request(kAclasSession, kAclasIdentify, "\xFF\x0F")) return {};
    auto lock = m_gate.Hold();
    return m_ident;
}
