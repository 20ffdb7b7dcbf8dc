/*
 * Turns the TCP byte stream of one configured peer into frames, answers goods and client look-ups,
 * and passes sales records on to handlers by type. OnReceive collects bytes per connection in
 * m_partial until one whole frame is there, then HandleFrame picks the work by the command byte.
 * Look-ups go through FindPlu or FindClient and come back as comma-separated text or a short
 * not-found frame. Sales text is split into a ChdRecord, whose first field chooses the
 * OnRecordType handler; the handlers read the other fields by position through its accessors.
 */
#include "server/registers/chd3320/chd3320.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/format.h"
#include "common/money.h"
#include "common/timeouts.h"

namespace {

constexpr uint8_t kStart = 0x05;
// Contains a zero byte, so it must be sent with sizeof and not as a C string.
constexpr char kNotFound[] = {0x05, 0x01, 0x00, 0x06};
constexpr char kAcknowledge[] = {0x05, 0x01, 0x00, 0x00};
constexpr size_t kMaxConnections = 64;

// The length is little-endian and leaves out the three header bytes: 05 01 00 06 gives 1 + 3 = 4.
// Below three bytes the result 0 means the length is not known yet.
size_t FrameLength(std::string_view b) { return b.size() < 3 ? 0 : size_t(uint8_t(b[1]) | uint8_t(b[2]) << 8) + 3; }

bool WholeFrame(std::string_view b) {
    return b.size() >= 3 && uint8_t(b[0]) == kStart && b.size() == FrameLength(b);
}

// The pieces of one frame follow each other closely; a partial frame older than this is given up.
std::chrono::milliseconds PieceLimit() { return Timeout("chd3320.piece", std::chrono::milliseconds(1000)); }

// Double quotes doubled.
std::string Quoted(std::string_view text) {
    std::string s;
    for (char c : text) {
        s.push_back(c);
        if (c == '"') s.push_back('"');
    }
    return s;
}

std::string Cut(std::string_view text, size_t n) { return std::string(text.substr(0, std::min(n, text.size()))); }

}  // namespace

// ---- records ------------------------------------------------------------------------------------

int ChdRecord::Int(size_t n) const {
    if (n >= fields.size()) return 0;
    // Parsed wider than int so that an out-of-range number becomes 0 instead of being truncated. A
    // missing field, text without a number and a real 0 all look the same to the caller.
    const long long v = std::strtoll(fields[n].c_str(), nullptr, 10);
    return v < INT_MIN || v > INT_MAX ? 0 : int(v);
}
int64_t ChdRecord::Int64(size_t n) const { return n < fields.size() ? std::strtoll(fields[n].c_str(), nullptr, 10) : 0; }
double ChdRecord::Real(size_t n) const { return n < fields.size() ? std::atof(fields[n].c_str()) : 0.0; }

SysTime ChdRecord::Time(size_t n) const {
    SysTime t;
    if (n >= fields.size()) return t;
    unsigned short v[6] = {0, 0, 0, 0, 0, 0};
    // All six numbers must parse before any is copied, so a malformed field yields the default
    // SysTime, not a half-filled one.
    if (std::sscanf(fields[n].c_str(), "%hu.%hu.%hu %hu:%hu:%hu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return t;
    t.year = v[0];
    t.month = v[1];
    t.day = v[2];
    t.hour = v[3];
    t.minute = v[4];
    t.second = v[5];
    return t;
}

// Commas inside quotes do not split. The text "a ""b"", c",5 gives two fields: a "b", c and 5.
// Empty text still gives one empty field.
ChdRecord CCHD::SplitRecord(std::string_view text) {
    ChdRecord r;
    std::string field;
    bool quoted = false;
    auto push = [&] {
        // The non-empty pieces between quote characters joined by one quote: a doubled quote
        // inside becomes one, the enclosing ones go.
        std::string out;
        size_t start = 0;
        for (;;) {
            const size_t q = field.find('"', start);
            const std::string piece = field.substr(start, q == std::string::npos ? std::string::npos : q - start);
            if (!piece.empty()) {
                if (!out.empty()) out.push_back('"');
                out += piece;
            }
            if (q == std::string::npos) break;
            start = q + 1;
        }
        r.fields.push_back(Cut(out, kMaxField));
        field.clear();
    };
    for (char c : text) {
        // A doubled quote flips the state twice and so leaves it unchanged. This runs even for
        // characters beyond the field's limit, so later commas are still judged correctly.
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            push();
            continue;
        }
        // Raw text may be twice the final limit, leaving room for doubled quotes; push cuts to
        // kMaxField after removing them.
        if (field.size() < 2 * kMaxField) field.push_back(c);
    }
    push();
    return r;
}

// ---- the link -----------------------------------------------------------------------------------

CCHD::CCHD(CServerSocket& socket, std::string peer) : peerAddress(std::move(peer)), m_socket(socket) {}

bool CCHD::AcceptFilter(const sockaddr_in* caller) {
    if (!caller) return false;
    const uint32_t a = ntohl(caller->sin_addr.s_addr);
    // Compared as text, so peerAddress must be plain dotted decimal without leading zeros to
    // match.
    return Format("%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF) == peerAddress;
}

bool CCHD::OnPeerFinished(int connection) {
    // Connection numbers key the pieces; leftovers must not be joined to data arriving later under
    // the same number.
    m_partial.erase(connection);
    return false;
}

void CCHD::Reply(int connection, std::string_view bytes) { m_socket.Send(connection, bytes.data(), bytes.size()); }

void CCHD::ReplyText(int connection, const std::string& text) {
    std::string f(1, char(kStart));
    f.push_back(char(text.size() & 0xFF));
    f.push_back(char(text.size() >> 8));
    f.push_back('\0');
    f += text;
    Reply(connection, f);
}

void CCHD::OnReceive(int connection, const char* data, size_t length) {
    const auto now = std::chrono::steady_clock::now();
    const std::string_view chunk(data, length);
    Partial& partial = m_partial[connection];
    std::string& buffer = partial.bytes;
    if (!buffer.empty()) {
        // A damaged frame never holds up the next: the partial one goes when it is stale, when
        // this chunk would run past its length, or when this chunk is a whole frame that does not
        // complete it.
        const std::string joined = buffer + std::string(chunk);
        const bool completes = WholeFrame(joined);
        // With 6 bytes held of an 8-byte frame, a 4-byte chunk makes 10, so the held bytes go and
        // the chunk is judged as a new start.
        const bool overruns = joined.size() >= 3 && joined.size() > FrameLength(joined);
        if (now - partial.at > PieceLimit() || overruns || (!completes && WholeFrame(chunk))) buffer.clear();
    }
    // Refreshed by each chunk, so the limit applies to the gap between pieces, not to the whole
    // frame's time.
    partial.at = now;
    buffer.append(chunk);
    // A frame may come in pieces over TCP; anything but one whole frame is dropped.
    if (uint8_t(buffer[0]) != kStart || (buffer.size() >= 3 && FrameLength(buffer) > kMaxRecord + 4) ||
        (buffer.size() >= 3 && buffer.size() > FrameLength(buffer))) {
        // An excessive length is refused as soon as the header is in, before its payload is
        // collected. The 4 allows for the header and command byte.
        m_partial.erase(connection);
        return;
    }
    if (buffer.size() < 3 || buffer.size() < FrameLength(buffer)) {
        // Past the limit all partial frames are forgotten, this one included, so the references
        // above must not be used afterwards.
        if (m_partial.size() > kMaxConnections) m_partial.clear();
        return;
    }
    // Moved out before the erase, which destroys the buffer; the views used while handling point
    // into this local string.
    const std::string frame = std::move(buffer);
    m_partial.erase(connection);
    HandleFrame(connection, frame);
}

void CCHD::HandleFrame(int connection, std::string_view frame) {
    // A frame with length 0 passes the framing but carries no command byte.
    if (frame.size() < 4) return;
    const uint8_t command = uint8_t(frame[3]);
    const std::string_view payload = frame.substr(4);
    FrameCame();
    switch (command) {
    case kChdGoods: {
        const std::string code = Cut(payload, kMaxCode);
        ChdGoods goods;
        if (FindPlu(code, goods))
            ReplyText(connection, GoodsText(code, goods));
        else
            Reply(connection, std::string_view(kNotFound, sizeof kNotFound));
        break;
    }
    case kChdClient: {
        const std::string code = Cut(payload, kMaxCode);
        ChdClient client;
        if (FindClient(code, client))
            ReplyText(connection, ClientText(code, client));
        else
            Reply(connection, std::string_view(kNotFound, sizeof kNotFound));
        break;
    }
    case kChdSales:
        // Sent before the record is parsed, so it confirms only that the frame arrived, not what a
        // handler made of it.
        Reply(connection, std::string_view(kAcknowledge, sizeof kAcknowledge));
        ParseSalesRecord(payload.substr(0, std::min(payload.size(), kMaxRecord)));
        break;
    default: break;
    }
}

// The name is cut to 20 bytes before its quotes are doubled, so the cut cannot split a pair. The
// last two bytes share one field: bytes 1, 2, 3, 4 print as 1,2,34.
std::string CCHD::GoodsText(const std::string& code, const ChdGoods& g) {
    auto amount = [&](int i) { return PennyMoneyText(g.amounts[i], g.twoDecimals); };
    return Format("%.13s,\"%s\",%s,%s,%s,%u,%u,%u%u,%u,%u", code.c_str(), Quoted(Cut(g.name, 20)).c_str(),
                  amount(0).c_str(), amount(1).c_str(), amount(2).c_str(),
                  unsigned(g.bytes[0]), unsigned(g.bytes[1]), unsigned(g.bytes[2]), unsigned(g.bytes[3]),
                  unsigned(g.flags[0] ? 1 : 0), unsigned(g.flags[1] ? 1 : 0));
}

std::string CCHD::ClientText(const std::string& code, const ChdClient& c) {
    return Format("%.16s,\"%s\",\"%s\",\"%s\",\"%s\",%d,%s", code.c_str(), Quoted(Cut(c.names[0], 20)).c_str(),
                  Quoted(Cut(c.names[1], 20)).c_str(), Quoted(Cut(c.names[2], 20)).c_str(),
                  Quoted(Cut(c.names[3], 20)).c_str(), c.value, MoneyText(c.amount, 2).c_str());
}

void CCHD::ParseSalesRecord(std::string_view text) {
    const ChdRecord r = SplitRecord(text);
    // An empty or non-numeric first field reads as 0 and goes to OnRecordType0. Type 9 and numbers
    // outside 0 to 17 are ignored.
    switch (r.Int(0)) {
    case 0: OnRecordType0(r); break;
    case 1: OnRecordType1(r); break;
    case 2: OnRecordType2(r); break;
    case 3: OnRecordType3(r); break;
    case 4: OnRecordType4(r); break;
    case 5: OnRecordType5(r); break;
    case 6: OnRecordType6(r); break;
    case 7: OnRecordType7(r); break;
    case 8: OnRecordType8(r); break;
    case 10: OnRecordType10(r); break;
    case 11: OnRecordType11(r); break;
    case 12: OnRecordType12(r); break;
    case 13: OnRecordType13(r); break;
    case 14: OnRecordType14(r); break;
    case 15: OnRecordType15(r); break;
    case 16: OnRecordType16(r); break;
    case 17: OnRecordType17(r); break;
    default: break;
    }
}
