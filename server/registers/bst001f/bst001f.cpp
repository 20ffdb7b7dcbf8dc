#include "server/registers/bst001f/bst001f.h"

#include "common/fault_point.h"

#include <cstdlib>
#include <utility>

#include "common/format.h"
#include "common/timeouts.h"

using namespace std::chrono_literals;

namespace {

std::chrono::milliseconds EventTimeout() { return Timeout(kBst001EventTimeout, 200ms); }

}  // namespace

// ---- goods dispatcher ---------------------------------------------------------------------------

std::string CBst001PluDispatcher::Dispatch(std::string_view text, int) {
    const char kind = text.empty() ? '0' : text[0];
    if (kind == 'B' || kind == 'F') {
        // The cancel of the last item: the same goods, the other way.
        quantity = -quantity;
        return answer;
    }
    answer.clear();
    // code;price;quantity; after the kind and its separator.
    std::string_view rest = text.substr(std::min<size_t>(text.size(), 1));
    if (!rest.empty() && rest[0] == ';') rest.remove_prefix(1);
    size_t semis[3];
    size_t at = 0;
    for (size_t& s : semis) {
        s = rest.find(';', at);
        if (s == std::string_view::npos) return {};
        at = s + 1;
    }
    code = std::string(rest.substr(0, std::min<size_t>(semis[0], 13)));
    price = std::strtod(std::string(rest.substr(semis[0] + 1, semis[1] - semis[0] - 1)).c_str(), nullptr);
    quantity = std::strtod(std::string(rest.substr(semis[1] + 1, semis[2] - semis[1] - 1)).c_str(), nullptr);
    BuildAnswer();
    return answer;
}

// ---- the link -----------------------------------------------------------------------------------

uint32_t CBst001F::EventTimeoutMs() { return uint32_t(EventTimeout().count()); }

CBst001F::CBst001F(CSerial& port, CWorkGate& requests, uint8_t number)
    : netNumber(number), exchange(requests, *this), m_port(port) {}

uint16_t CBst001F::Check(std::string_view bytes) {
    uint16_t v = 0;
    auto take = [&v](uint8_t b) {
        for (int i = 7; i >= 0; --i) {
            const bool top = (v & 0x8000) != 0;
            v = uint16_t((v << 1) | ((b >> i) & 1));
            if (top) v ^= 0x8001;
        }
    };
    for (char c : bytes) take(uint8_t(c));
    take(0);
    take(0);
    return v;
}

std::string CBst001F::ToRegister(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const uint8_t c = uint8_t(ch);
        uint8_t m = c;
        if (c >= 'a' && c <= 'z') {
            m = uint8_t(c - 'a' + 'A');
        } else if (c >= 0x7B && c <= 0xBF) {
            m = ' ';
        } else if (c >= 0xC0) {
            const uint8_t letter = uint8_t((c - 0xC0) % 32);   // upper and lower case alike
            static constexpr uint8_t kTail[] = {0x7E, 0x7B, 0x7F, 0x7C, 0x7D};   // Ы Ь Э Ю Я
            m = letter <= 26 ? uint8_t(0x60 + letter) : kTail[letter - 27];
        }
        out.push_back(char(m));
    }
    return out;
}

// ---- the register's conversation -----------------------------------------------------------------

bool Bst001State::InTheMiddle() const {
    const uint8_t current = link.current;
    const bool goodsAnswered = current == '1' || current == '7' || current == 'B' || current == 'F';
    return receiptOpen || (goodsAnswered && goods.found);
}

std::string CBst001F::Prefix() { return Talk().Lock()->link.prefix; }

std::string CBst001F::RowNumber(std::string_view id) { return Format("00%.6s", std::string(id).c_str()); }

void CBst001F::SetCurrent(uint8_t kind) { Talk().Lock()->link.current = kind; }

void CBst001F::Write(std::string_view bytes) { m_port.Write(bytes.data(), bytes.size()); }

bool CBst001F::SendText(std::string_view text) {
    if (text.size() > kMaxText) return false;
    std::string frame = ToRegister(std::string(1, char(kBstLf)) + std::string(text) + char(kBstCr));
    const uint16_t check = Check(std::string_view(frame).substr(1));
    frame.push_back(char(check >> 8));
    frame.push_back(char(check & 0xFF));
    Write(frame);
    return true;
}

IBst001FDispatcher* CBst001F::DispatcherOf(uint8_t kind) const {
    switch (kind) {
    case '0':
    case '2':
    case '3':
    case '4': return historyDispatcher.get();
    case '1':
    case '7':
    case 'B':
    case 'F': return pluDispatcher.get();
    default: return nullptr;
    }
}

IBst001FDispatcher* CBst001F::SelectDispatcher(uint8_t kind) {
    IBst001FDispatcher* dispatcher = DispatcherOf(kind);
    if (!dispatcher) return nullptr;
    // Answers to goods requests and goods information wait for the register's ACK.
    Talk().Lock()->link.awaitingAck = kind != '0' && kind != '2' && kind != '3';
    return dispatcher;
}

void CBst001F::OnReceive(const char* bytes, size_t length) {
    {
        auto state = Talk().Lock();
        state->link.awaitingAck = false;
        state->link.pollCount = 0;
    }
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = uint8_t(bytes[i]);
        if (m_rx.empty() && (b == kBstAck || b == kBstEnq)) {
            // The answer may have been given by the device before this one on the line.
            if (b == kBstAck) AckCame();
            uint8_t answered = 0;
            {
                auto state = Talk().Lock();
                answered = std::exchange(state->link.current, uint8_t(0));
                state->link.awaitingAck = false;
            }
            if (b == kBstAck)
                if (IBst001FDispatcher* d = DispatcherOf(answered)) d->OnAck();
            continue;
        }
        if (!m_rx.empty()) {
            if (b == kBstCr) m_crSeen = true;
            if (m_rx.size() > kMaxLine) {
                m_rx.clear();
                m_crSeen = false;
                SetCurrent(0);
                continue;
            }
        }
        if (b == kBstLf && !m_crSeen) {
            m_rx.clear();
            SetCurrent(0);
        } else {
            m_rx.push_back(char(b));
        }
        if (m_rx.size() >= 3 && m_crSeen && uint8_t(m_rx[m_rx.size() - 3]) == kBstCr) {
            const bool whole = HandleLine();
            m_rx.clear();
            m_crSeen = false;
            // The line's exchange ends with its answer; the ACK may come to the device made next.
            exchange.End();
            if (!whole) return;
        }
    }
}

bool CBst001F::HandleLine() {
    const std::string_view all(m_rx);
    const std::string_view body = all.substr(0, all.size() - 2);
    const uint16_t got = uint16_t(uint8_t(all[all.size() - 2]) << 8 | uint8_t(all[all.size() - 1]));
    if (Check(body) != got) {
        Write(std::string(1, char(kBstEnq)));
        SetCurrent(0);
        return true;
    }
    // A line nobody polled for while the device ends is refused as one that came damaged: the
    // register says it again to the next device.
    if (!exchange.Begin()) {
        Write(std::string(1, char(kBstEnq)));
        SetCurrent(0);
        return true;
    }
    Write(std::string(1, char(kBstAck)));
    const std::string_view text = body.substr(0, body.size() - 1);   // without the CR
    const size_t first = text.find(';');
    const size_t second = first == std::string_view::npos ? first : text.find(';', first + 1);
    if (second == std::string_view::npos) return false;
    LineFrom(text.substr(0, first));
    // Padding is no part of the id, and an id of zeros or blanks is none: its rows carry no number.
    const std::string id = NormalIdentity(text.substr(0, first));
    Talk().Lock()->link.prefix = id.empty() ? std::string() : RowNumber(id);
    const int request = std::atoi(std::string(text.substr(first + 1, second - first - 1)).c_str());
    std::string_view from3 = text.substr(second + 1);
    const uint8_t kind = from3.empty() || from3[0] == ';' ? uint8_t('0') : uint8_t(from3[0]);
    std::string kindText;
    if (from3.empty() || from3[0] == ';') {
        kindText = "0" + std::string(from3);
        from3 = kindText;
    }
    IBst001FDispatcher* current = SelectDispatcher(kind);
    SetCurrent(current ? kind : 0);
    // Request numbers are small; one past the range would only overflow the key.
    const int key = (request % 1000000) * 1000 + kind;
    m_messageKey = key;
    if (!current) return true;
    const std::string answer = current->Dispatch(from3, key);
    if (answer.empty())
        Write(std::string(2, char(kBstDc3)));
    else
        SendText(answer);
    return true;
}

void CBst001F::OnTimeout() {
    FaultPoint("bst001f.silence");   // a test has the register's ACK reach the line as this silence ends
    {
        auto state = Talk().Lock();
        if (state->link.awaitingAck && ++state->link.pollCount > kAckPolls) {
            state->link.awaitingAck = false;
            state->link.current = 0;
            state->link.pollCount = 0;
        }
    }
    // Silence ends the exchange in hand; the poll opens the next one, and a device that ends
    // invites no more lines.
    exchange.End();
    if (!exchange.Begin()) return;
    std::string poll(2, char(kBstDc1));
    poll += Format("%02u", unsigned(netNumber));
    poll.append(2, char(kBstDc3));
    Write(poll);
}
