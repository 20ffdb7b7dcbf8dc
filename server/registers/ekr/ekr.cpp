#include "server/registers/ekr/ekr.h"

#include <thread>
#include <utility>

#include "common/fault_point.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"

using namespace std::chrono_literals;
using devkit::Byte;

namespace {

constexpr uint8_t kMark = 0x7F, kStart = 0x02, kDataFrame = 0x80, kStuffed = 0x10;
constexpr uint8_t kClassIdentity = 0x09, kClassReceipt = 0x0A;

std::chrono::milliseconds WriteGap() { return Timeout("ekr.gap", 25ms); }
// How long an answer waits for the register's own ask before the line is polled again (a register
// that moved on needs the poll to speak).
std::chrono::milliseconds AskWait() { return Timeout("ekr.ask", 10000ms); }
std::chrono::milliseconds EventTimeout(bool passive) {
    return passive ? Timeout("ekr.event_passive", 1000ms) : Timeout("ekr.event", 300ms);
}

// A number as `width` packed bytes, least significant byte first, high digit in the high nibble.
std::string PackedLsbFirst(uint64_t value, size_t width) {
    std::string out;
    for (size_t i = 0; i < width; ++i) {
        out.push_back(char((value % 10) | ((value / 10 % 10) << 4)));
        value /= 100;
    }
    return out;
}

int64_t DecimalValue(const std::string& digits) {
    uint64_t v = 0;
    return devkit::ParseDigits(digits, v) ? int64_t(v) : 0;
}

}  // namespace

// ---- dispatchers --------------------------------------------------------------------------------

bool IEkr3102Dispatcher::GetReply(std::string&) { return false; }

void C0902Dispatcher::Dispatch(std::string_view m) {
    if (m.size() <= 19) return;
    const size_t tail = owner->passive ? 2 : 1;
    std::string text(m.substr(15, m.size() - 15 - tail));
    if (text.size() > 8) text = text.substr(text.size() - 8);
    while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
    while (!text.empty() && (text.front() == '\0' || text.front() == ' ')) text.erase(0, 1);
    status = Byte(m, m.size() - tail);
    owner->Identified(std::string(m.substr(3, 12)), text);
}

bool C0902Dispatcher::GetReply(std::string& a) {
    a = {char(kClassIdentity), 0x03, 0x00, char(status)};
    if (!owner->passive) a.push_back(0x00);
    return true;
}

void C0905Dispatcher::Dispatch(std::string_view m) {
    if (m.size() > 3) value = Byte(m, 3);
    if (owner->passive) owner->current = nullptr;
}

uint8_t C0A01Dispatcher::FindPlu(const std::string&, int64_t, uint8_t, EkrGoods&) { return 1; }

void C0A01Dispatcher::Dispatch(std::string_view m) {
    result = 1;
    goods = EkrGoods{};
    if (m.size() <= 20) return;
    const std::string code = CEkr3102::BcdToText(m.substr(6, 9));
    const int64_t quantity = DecimalValue(CEkr3102::BcdToText(m.substr(15, 5)));
    result = FindPlu(code, quantity, Byte(m, 3), goods);
}

std::string C0A01Dispatcher::Answer(uint8_t result, const EkrGoods& goods) {
    std::string a = {char(kClassReceipt), 0x02, char(result)};
    if (result == 0) {
        std::string area = goods.name.substr(0, 32);
        area.resize(32, ' ');
        area += PackedLsbFirst(goods.price, 5);
        area.resize(64, '\0');
        a += area;
        a += PackedLsbFirst(goods.percentFirst, 2);
        a += PackedLsbFirst(goods.percentSecond, 2);
        a.push_back(char(goods.department));
    }
    return a;
}

bool C0A01Dispatcher::GetReply(std::string& a) {
    a = Answer(result, goods);
    return true;
}

void C0A03Dispatcher::Dispatch(std::string_view) {
    if (owner->passive) owner->current = nullptr;
}

void C0A04Dispatcher::Dispatch(std::string_view) {
    if (owner->passive) owner->current = nullptr;
}

void C0A05Dispatcher::Dispatch(std::string_view m) {
    data.clear();
    longForm = m.size() > 20;
    if (longForm) data = std::string(m.substr(3, 18));
    else if (m.size() > 13) data = std::string(m.substr(3, 11));
    if (owner->passive) owner->current = nullptr;
}

bool C0A05Dispatcher::GetReply(std::string& a) {
    a = {char(kClassReceipt), 0x06, 0x00};
    return true;
}

void C0A07Dispatcher::Dispatch(std::string_view m) {
    data.clear();
    if (m.size() >= 3 && m.size() <= 38) data = std::string(m.substr(3, 35));
    if (owner->passive) {
        // The 2102 sends a two-digit year: it becomes "20" and the year, the time follows.
        if (data.size() >= 7) {
            data[6] = data[5];
            data[5] = data[4];
            data[4] = data[3];
            data[3] = 0x20;
        }
        owner->current = nullptr;
    }
}

void C0A08Dispatcher::Dispatch(std::string_view m) {
    if (m.size() > 20) {
        const std::string code = CEkr3102::BcdToText(m.substr(6, 9));
        const int64_t value = DecimalValue(CEkr3102::BcdToText(m.substr(15, 5)));
        OnSale(code, value, Byte(m, 20), Byte(m, 3));
    }
    if (owner->passive) owner->current = nullptr;
}

// ---- link ---------------------------------------------------------------------------------------

CEkr3102::CEkr3102(CSerial& port, CWorkGate& requests, uint8_t address, bool passive)
    : address(address), passive(passive), port(port),
      d0902(std::make_unique<C0902Dispatcher>(this)), d0905(std::make_unique<C0905Dispatcher>(this)),
      d0A01(std::make_unique<C0A01Dispatcher>(this)), d0A03(std::make_unique<C0A03Dispatcher>(this)),
      d0A04(std::make_unique<C0A04Dispatcher>(this)), d0A05(std::make_unique<C0A05Dispatcher>(this)),
      d0A07(std::make_unique<C0A07Dispatcher>(this)), d0A08(std::make_unique<C0A08Dispatcher>(this)),
      exchange(requests, *this) {}

uint32_t CEkr3102::EventTimeoutMs(bool passive) { return uint32_t(EventTimeout(passive).count()); }

std::string CEkr3102::BcdToText(std::string_view bytes) {
    std::string s;
    for (size_t i = bytes.size(); i-- > 0;) {
        for (uint8_t d : {uint8_t(Byte(bytes, i) >> 4), uint8_t(Byte(bytes, i) & 0x0F)}) {
            if (d == 0 && s.empty()) continue;
            s.push_back(d <= 9 ? char('0' + d) : '?');
        }
    }
    return s.empty() ? "0" : s;
}

std::string CEkr3102::ToDeviceText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        uint8_t c = uint8_t(Upper1251(ch));
        if (c >= 0xC0 && c <= 0xDF) c = uint8_t(c - 0x40);
        if (c < 0x20 || c == 0x7F || c == ':' || c == '_') c = ' ';
        out.push_back(char(c));
    }
    return out;
}

void CEkr3102::Write(const std::string& bytes) {
    std::this_thread::sleep_for(WriteGap());
    port.Write(bytes.data(), bytes.size());
}

void CEkr3102::SendControl(uint8_t code) {
    Write(std::string{char(kMark), char(kStart), char(address), char(code)});
}

void CEkr3102::SendData(std::string_view data) {
    if (data.size() > kMaxData) data = data.substr(0, kMaxData);
    std::string f{char(kMark), char(kStart), char(address), char(kDataFrame), char(data.size())};
    f += data;
    f.push_back(char(uint8_t(data.size()) + devkit::Sum8(data)));
    Write(f);
}

void CEkr3102::Identified(const std::string& factory, const std::string& number) {
    auto talk = Talk().Lock();
    talk->factoryNumber = factory;
    talk->registerNumber = number;
}

void CEkr3102::OnReceive(const char* data, size_t length) {
    BeforeMessage();
    for (size_t i = 0; i < length; ++i) OnByte(uint8_t(data[i]));
    if (Talk().Lock()->message.empty()) exchange.End();
}

void CEkr3102::OnTimeout() {
    m_rx.clear();
    m_stuffing = false;
    // The register let the link's time-out pass inside its exchange: a device that ends no longer
    // waits for it. The answer stays in the conversation for a late poll, on this device or the
    // one made next.
    exchange.End();
    if (!Talk().Lock()->message.empty()) FaultPoint("ekr.uncollected");   // a test has the register ask here
    if (passive) return;
    FaultPoint("ekr.silence");   // a test has the register ask as the poll would go out
    // The poll opens an exchange: the register's answer to it (a message) is this device's to
    // serve. None while the register owes its ask for an answer: the poll would cross it and reach
    // the register as "nothing current". A device that ends polls no more, for the same reason.
    if (!AskAwaited() && exchange.Begin()) SendControl(kEkrPoll);
}

bool CEkr3102::AskAwaited() {
    if (LineTalk().Lock()->AskAwaited(AskWait())) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!std::exchange(m_owedLooked, true) && AnswerOwedByRows()) m_owedSince = now;
    // Until the register has said anything to this device.
    return m_owedSince && !Talk().Lock()->taken && now - *m_owedSince < AskWait();
}

void CEkr3102::Collect() {
    std::optional<std::string> answer;
    {
        auto talk = Talk().Lock();
        talk->sent = true;
        talk->due = std::chrono::steady_clock::now();
        answer = talk->answer;
        if (!answer) talk->End();
    }
    if (answer) SendData(*answer);
}

bool CEkr3102::CollectOwed() {
    if (Talk().Lock()->taken) return false;
    std::optional<std::string> answer = AnswerOwed();
    if (!answer || !exchange.Begin()) return false;
    {
        auto talk = Talk().Lock();
        // The message itself is not known; the answer stands for it (no message of the register
        // begins as an answer does), so the register's acknowledgement ends the exchange.
        talk->message = *answer;
        talk->answer = answer;
        talk->taken = true;
    }
    Collect();
    return true;
}

void CEkr3102::OnByte(uint8_t b) {
    if (m_rx.empty()) {
        if (b == kMark) m_rx.push_back(char(b));
        return;
    }
    if (m_rx.size() == 1) {
        if (b == kStart) m_rx.push_back(char(b));
        else if (b != kMark) m_rx.clear();
        return;
    }
    if (m_stuffing) {
        m_stuffing = false;
        if (b == kStart) {   // a new frame began inside the last one
            m_rx.assign({char(kMark), char(kStart)});
            return;
        }
        if (b != kStuffed) {
            m_rx.clear();
            return;
        }
        b = kMark;
    } else if (b == kMark) {
        m_stuffing = true;
        return;
    }
    m_rx.push_back(char(b));
    if (m_rx.size() > kMaxFrame) {
        m_rx.clear();
        return;
    }
    if (m_rx.size() == 4) {
        if (Byte(m_rx, 2) != address) {
            m_rx.clear();
        } else if (Byte(m_rx, 3) >= 0xC0) {
            const uint8_t code = Byte(m_rx, 3);
            m_rx.clear();
            OnControl(code);
        }
        return;
    }
    if (m_rx.size() > 5 && m_rx.size() == size_t(Byte(m_rx, 4)) + 6) {
        OnDataFrame();
        m_rx.clear();
    }
}

void CEkr3102::OnControl(uint8_t code) {
    if (code == kEkrIdle) return;
    const bool pending = !Talk().Lock()->message.empty();
    if (passive) {
        if (pending) {
            if (code == kEkrAck) Talk().Lock()->End();
            else if (code == kEkrPoll) Collect();
        } else if (code == kEkrPoll && !CollectOwed() && !LeftToNext(code)) {
            SendControl(kEkrPoll);
        }
        return;
    }
    if (code == kEkrAck && pending) {
        Talk().Lock()->End();
    } else if (pending) {
        // A poll, or a check error of our answer: the answer again.
        Collect();
    } else if ((code != kEkrPoll || !CollectOwed()) && !LeftToNext(code)) {
        // Nothing owed: the exchange is over.
        SendControl(kEkrAck);
        SendControl(kEkrPoll);
    }
}

bool CEkr3102::LeftToNext(uint8_t code) {
    if (exchange.Begin()) return false;
    // The device ends and holds nothing to answer: "nothing current" from it would make the
    // register say again what the device made next may hold (an answer it takes over, or one owed
    // from before a start). The register's byte goes back to the line, for that device.
    port.GiveBack(std::string{char(kMark), char(kStart), char(address), char(code)});
    return true;
}

IEkr3102Dispatcher* CEkr3102::Pick(uint8_t cls, uint8_t code) const {
    if (cls == kClassIdentity && code == 2) return d0902.get();
    if (cls == kClassIdentity && code == 5) return d0905.get();
    if (cls != kClassIdentity && cls != kClassReceipt) return nullptr;
    switch (code) {
    case 1: return d0A01.get();
    case 3: return d0A03.get();
    case 4: return d0A04.get();
    case 5: return d0A05.get();
    case 7: return d0A07.get();
    case 8: return d0A08.get();
    default: return nullptr;
    }
}

void CEkr3102::OnDataFrame() {
    const size_t length = Byte(m_rx, 4);
    const std::string_view data = std::string_view(m_rx).substr(5, length);
    uint8_t check = Byte(m_rx, 5 + length);
    for (char c : data) check = uint8_t(check + uint8_t(~uint8_t(c)));
    if (check != 0) {
        SendControl(kEkrCheckError);
        if (!passive) SendControl(kEkrPoll);
        return;
    }
    if (length < 2) return;
    IEkr3102Dispatcher* d = Pick(Byte(data, 0), Byte(data, 1));
    if (!d) return;
    const std::string message(data);   // the buffer is reused while the hook runs
    bool again = false;
    {
        auto talk = Talk().Lock();
        again = talk->Repeats(message);
        if (again) talk->due = std::chrono::steady_clock::now();   // acknowledged again: its ask is owed anew
    }
    if (again) {
        SendControl(kEkrAck);
        SendControl(kEkrPoll);
        return;
    }
    // A new message ends the exchange before it. While the device ends it is not taken.
    Talk().Lock()->End();
    if (!exchange.Begin()) return;
    SendControl(kEkrAck);
    SendControl(kEkrPoll);
    current = d;
    d->Dispatch(message);
    std::string answer;
    if (current) {
        const bool hasData = d->GetReply(answer);
        auto talk = Talk().Lock();
        talk->message = message;
        talk->answer = hasData ? std::optional<std::string>(std::move(answer)) : std::nullopt;
        talk->sent = false;
        talk->due = std::chrono::steady_clock::now();
    }
    Talk().Lock()->taken = true;
    current = nullptr;
}
