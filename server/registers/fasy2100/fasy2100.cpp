#include "server/registers/fasy2100/fasy2100.h"

#include <utility>

#include "common/logger.h"
#include "common/text.h"


namespace {

constexpr char kEtx = 0x03;
constexpr char kEot = 0x04;
constexpr size_t kOverhead = 6;   // ETX, length, header, two check characters, EOT
constexpr uint8_t kBias = 32;
constexpr size_t kTextStart = 3;
constexpr size_t kKindAt = 10;
constexpr size_t kRequestAt = 11;
constexpr size_t kKeyAt = 11, kKeySize = 4, kRecordAt = 15;

// А to Я (0xC0 to 0xDF) as the register shows them.
constexpr char kLetters[] = "A`BabEdefgKhMHOiPCTjkXlmnopqrstu";
// The register has no Ё: it is shown as Е.
constexpr uint8_t kYo = 0xA8;

}  // namespace

std::string Fasy2100Check(std::string_view bytes) {
    int sum = 0;
    for (char c : bytes) sum += static_cast<signed char>(c);
    const unsigned low = unsigned(sum) & 0xFFF;
    return {char(((low >> 6) & 0x3F) + kBias), char((low & 0x3F) + kBias)};
}

std::string Fasy2100Frame(char header, std::string_view text) {
    std::string f{kEtx, char(uint8_t(text.size() + kOverhead + kBias)), header};
    f += text;
    f += Fasy2100Check(f);
    f.push_back(kEot);
    return f;
}

std::string Fasy2100Text(std::string_view text) {
    std::string out = Upper1251(text);
    for (char& c : out) {
        if (uint8_t(c) == kYo) c = 'E';
        else if (uint8_t(c) >= 0xC0 && uint8_t(c) <= 0xDF) c = kLetters[uint8_t(c) - 0xC0];
    }
    return out;
}

// ---- dispatchers --------------------------------------------------------------------------------

std::optional<std::string> CF2100HelloDispatcher::Dispatch(std::string_view m) {
    message.assign(m.substr(0, kKept));
    return BuildAnswer();
}

std::string CF2100HelloDispatcher::BuildAnswer() {
    if (message.size() > CFasy2100::kGreetingLength) return "";
    return message.size() > 5 && message[5] == 'B' ? "*P" : "*I";
}

std::optional<std::string> CF2100RequestDispatcher::Dispatch(std::string_view m) {
    request.assign(m.size() > kRequestAt ? m.substr(kRequestAt) : std::string_view());
    return BuildAnswer();
}

std::optional<std::string> CF2100HistoryDispatcher::Dispatch(std::string_view m) {
    const std::string newKey(m.size() > kKeyAt ? m.substr(kKeyAt, kKeySize) : std::string_view());
    {
        auto talk = m_link.Talk().Lock();
        if (!talk->key.empty() && newKey == talk->key) return std::string();
        // The key is kept only once the record is stored, so a record whose storing failed (or
        // threw) is stored when the register repeats it, not taken for a repeat.
        talk->key.clear();
    }
    record.assign(m.size() > kRecordAt ? m.substr(kRecordAt) : std::string_view());
    std::optional<std::string> answer = BuildAnswer();
    if (answer) m_link.Talk().Lock()->key = newKey;
    return answer;
}

std::optional<std::string> CF2100HistoryDispatcher::BuildAnswer() { return std::string(); }

// ---- the link -----------------------------------------------------------------------------------

CFasy2100::CFasy2100(CSerial& port)
    : helloDispatcher(std::make_unique<CF2100HelloDispatcher>()),
      pluDispatcher(std::make_unique<CF2100PluDispatcher>()),
      historyDispatcher(std::make_unique<CF2100HistoryDispatcher>(*this)),
      clientDispatcher(std::make_unique<CF2100ClientDispatcher>()), port(port) {}

void CFasy2100::OnReceive(const char* data, size_t length) {
    if (!data) return;
    Take(std::string_view(data, length));
    KeepPartial();
}

void CFasy2100::Take(std::string_view chunk) {
    // A frame that outgrows the buffer is dropped whole: kept, its rest would never complete it.
    if (m_rx.size() + chunk.size() > kMaxKept) {
        m_rx.clear();
        return;
    }
    if (m_rx.empty()) {
        const size_t etx = chunk.find(kEtx);
        if (etx == std::string_view::npos) return;
        chunk.remove_prefix(etx);
    }
    m_rx.append(chunk);
    const size_t eot = m_rx.find(kEot);
    if (eot == std::string::npos) return;
    m_rx.resize(eot + 1);
    // Whole, it is no longer the line's: the conversation that kept its start lets it go before
    // the frame's message may move the device onto another one.
    if (std::exchange(m_kept, false)) KeepFrame({});
    HandleFrame();
    m_rx.clear();
}

// The register says its messages unasked: a frame it had begun when this device stops reading
// belongs to the line.
void CFasy2100::KeepPartial() {
    if (m_rx.empty() && !m_kept) return;
    m_kept = !m_rx.empty();
    KeepFrame(m_rx);
}

void CFasy2100::ResumeFrame(const std::string& bytes) {
    // Only the start of a frame, not past its end, fits.
    if (bytes.empty() || bytes[0] != kEtx || bytes.find(kEot) != std::string::npos || bytes.size() > kMaxKept) return;
    m_rx = bytes;
    m_kept = true;
}

IFasy2100Dispatcher* CFasy2100::Route(std::string_view m) const {
    if (m.size() == kGreetingLength) return helloDispatcher.get();
    if (m.size() <= kKindAt) return nullptr;
    switch (m[kKindAt]) {
    case 'H': return helloDispatcher.get();
    case 'I': return pluDispatcher.get();
    case 'S': return historyDispatcher.get();
    case 'C': return clientDispatcher.get();
    default: return nullptr;
    }
}

void CFasy2100::HandleFrame() {
    const size_t n = m_rx.size();
    // The length character is a signed byte, so a frame of 96 bytes or more never matches it.
    const int length = static_cast<signed char>(m_rx[1]);
    if (n < kOverhead || length != int(n + kBias) || length <= 0x22) return;
    if (Fasy2100Check(std::string_view(m_rx).substr(0, n - 3)) != m_rx.substr(n - 3, 2)) return;
    m_header = m_rx[2];
    const std::string message = m_rx.substr(kTextStart, n - 3 - kTextStart);
    IFasy2100Dispatcher* d = Route(message);
    std::optional<std::string> answer = std::string();
    if (d) {
        // A dispatcher's fault ends this message only: the register repeats it.
        try {
            if (d != helloDispatcher.get()) BeforeRequest();
            answer = d->Dispatch(message);
        } catch (const std::exception& e) {
            LogPrint("[Fasy2100] %s", e.what());
            answer.reset();
        }
    }
    if (answer) SendText(*answer);
}

bool CFasy2100::SendText(std::string_view text) {
    if (text.size() > kMaxText) return false;
    const std::string f = Fasy2100Frame(m_header, Fasy2100Text(text));
    return port.Write(f.data(), f.size());
}
