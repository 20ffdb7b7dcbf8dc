/*
 * Puts received bytes together into frames, has a dispatcher prepare the answer and writes it
 * back. OnTimeout starts an exchange with a poll, OnReceive gathers the reply in m_rx, and
 * HandleFrame checks it and picks the goods or the history dispatcher. Dispatch must run before
 * Send, because Send chooses the answer by the letter Dispatch stored.
 */
#include "server/registers/mercury112/mercury112.h"

#include <thread>

#include "common/format.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"

using namespace std::chrono_literals;
using devkit::Byte;

namespace {

std::chrono::milliseconds EventTimeout() { return Timeout("mercury112.event", 100ms); }
// The register needs a moment after each answer before the next poll.
std::chrono::milliseconds AfterWrite() { return Timeout("mercury112.pause", 100ms); }

constexpr size_t kNumericRequest = 12;

}  // namespace

// The message's first byte is the command, which the overhead of 8 already counts, hence size - 1.
// A bare poll to register 1 is 08 01 00 00 00 01 00 F6: the bytes before the check add up to 0A,
// and F6 brings the sum of the whole frame to zero.
std::string Mercury112Frame(uint32_t number, std::string_view message) {
    std::string f(1, char(message.size() - 1 + kMercOverhead));
    f.push_back(message.empty() ? 0 : message[0]);
    devkit::PutBigEndian(f, number, 4);
    f.push_back(0);
    if (!message.empty()) f.append(message.substr(1));
    f.push_back(char(uint8_t(-devkit::Sum8(f))));
    return f;
}

std::string Mercury112Name(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        uint8_t b = uint8_t(c);
        // The two steps run one after the other: 0xE5 becomes 0xC5 and then 0x85, where 0xC5
        // arrives directly. Bytes below 0xC0, such as Latin letters and digits, stay as they are.
        if (b >= 0xE0) b = uint8_t(b - 0x20);
        if (b >= 0xC0) b = uint8_t(b - 0x40);
        c = char(b);
    }
    return out;
}

// ---- dispatchers --------------------------------------------------------------------------------

bool CMercury112PluDispatcher::Dispatch(std::string_view f) {
    letter = Byte(f, 1);
    // Header 7, number 4 and check 1 make 12 bytes. A frame of another length carries the code as
    // text, cut at 13 characters, before the check or at the first zero byte.
    if (f.size() == kNumericRequest) {
        const uint32_t value = uint32_t(devkit::ReadBigEndian(f, kMercHeader, 4));
        // A zero number leaves the code of the request before.
        if (value != 0) code = Format("%d", int32_t(value));
    } else {
        const size_t end = f.size() - 1;
        code = std::string(f.substr(kMercHeader, std::min(kMercCodeWidth, end - kMercHeader)));
        code.resize(std::min(code.size(), code.find('\0')));
    }
    return true;
}

// Forgets the code too, so a request with number zero right after it is looked up with an empty
// code.
void CMercury112PluDispatcher::Clear() {
    code.clear();
    price = 0;
    goodsByte = 0;
    name.clear();
}

void CMercury112PluDispatcher::Send() {
    std::string m;
    switch (letter) {
    case kMercGoods:
        m.push_back(char(kMercGoodsAnswer));
        m += code.substr(0, kMercCodeWidth);
        m.resize(1 + kMercCodeWidth, '\0');
        devkit::PutBigEndian(m, price, 4);
        m.push_back(char(0xFF));
        m.append(5, '\0');
        m.push_back(char(goodsByte));
        break;
    case kMercName: {
        m.push_back(char(kMercNameAnswer));
        std::string n = name.substr(0, kMercNameWidth);
        n.resize(kMercNameWidth, '\0');
        m += Mercury112Name(n);
        break;
    }
    case kMercZeros:
        m = std::string{char(kMercZeroAnswer), 0, 0, 0, 0};
        break;
    default:
        return;
    }
    owner->SendFrame(m);
}

bool CMercury112HistoryDispatcher::Dispatch(std::string_view f) {
    letter = Byte(f, 1);
    return true;
}

void CMercury112HistoryDispatcher::Send() { owner->SendFrame(std::string(1, char(kMercAck))); }

// ---- link ---------------------------------------------------------------------------------------

CMercury112::CMercury112(CSerial& port, uint32_t number)
    : number(number), port(port), pluDispatcher(std::make_unique<CMercury112PluDispatcher>(this)),
      historyDispatcher(std::make_unique<CMercury112HistoryDispatcher>(this)) {}

uint32_t CMercury112::EventTimeoutMs() { return uint32_t(EventTimeout().count()); }

void CMercury112::SendFrame(std::string_view message) {
    const std::string f = Mercury112Frame(number, message);
    port.Write(f.data(), f.size());
    std::this_thread::sleep_for(AfterWrite());
}

void CMercury112::OnReceive(const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = uint8_t(data[i]);
        if (m_rx.size() > kMercMaxFrame) {
            m_rx.clear();
            return;
        }
        // A length byte is at least a bare frame and at most what the buffer holds.
        if (m_rx.empty() && (b < kMercOverhead || b > kMercMaxFrame)) continue;
        m_rx.push_back(char(b));
        // Six bytes are enough to know the register number, so a foreign frame is dropped here
        // without waiting for its end; the next byte is then tried as a length.
        if (m_rx.size() == 6 && devkit::ReadBigEndian(m_rx, 2, 4) != number) {
            m_rx.clear();
            continue;
        }
        if (m_rx.size() == size_t(Byte(m_rx, 0))) {
            HandleFrame();
            m_rx.clear();
        }
    }
}

void CMercury112::HandleFrame() {
    const uint8_t check = uint8_t(-devkit::Sum8(std::string_view(m_rx).substr(0, m_rx.size() - 1)));
    if (check != Byte(m_rx, m_rx.size() - 1)) return;
    IMercury112Dispatcher* d = nullptr;
    switch (Byte(m_rx, 1)) {
    case kMercGoods:
    case kMercName:
    case kMercZeros: d = pluDispatcher.get(); break;
    case kMercSale:
    case kMercClose: d = historyDispatcher.get(); break;
    default: return;
    }
    FrameCame();
    if (d->Dispatch(m_rx)) d->Send();
}

void CMercury112::OnTimeout() {
    // After a silence the rest of a partial frame is not expected; kept, its bytes would be taken
    // for the start of the reply to this poll.
    m_rx.clear();
    SendFrame(std::string(1, char(kMercPoll)));
}
