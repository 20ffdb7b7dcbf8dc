#include "server/external/lanecom/lanecom.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <vector>

#include "common/format.h"
#include "common/logger.h"
#include "common/shutdown.h"
#include "common/strict_number.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"
#include "common/money.h"

namespace {

constexpr size_t kLengthBytes = 2;
constexpr size_t kIdChars = 16;
constexpr size_t kTerminalChars = 3;
constexpr size_t kCodeChars = 3;
constexpr size_t kMessageChars = 250;
constexpr size_t kFieldCount = 6;
constexpr char kSaleOperation = 0;

// The process clock in milliseconds, as the terminal pairs requests and answers by it.
int64_t ProcessMilliseconds() {
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

size_t LengthField(const std::string& bytes) { return size_t(devkit::ReadBigEndian(bytes, 0, kLengthBytes)); }

// One line with single blanks and no leading blank.
std::string TidyMessage(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\r' || c == '\n') continue;
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::string BuildLanecomRequest(int64_t requestId, unsigned terminal, int timeoutSeconds, double amount,
                                bool penny) {
    const std::string text = Format("%lld\t%u\t%d\t%03d\t%s\t", (long long)requestId, terminal, timeoutSeconds,
                                    kSaleOperation, PennyMoneyText(amount, penny).c_str());
    std::string message;
    devkit::PutBigEndian(message, text.size() + kLengthBytes, kLengthBytes);
    return message + text;
}

int ParseLanecomAnswer(const std::string& message, int64_t requestId, unsigned terminal, LanecomAnswer& answer) {
    if (message.size() <= kLengthBytes || message.size() < LengthField(message) || LengthField(message) < 3)
        return -1;
    const uint8_t status = uint8_t(message[2]);
    if (status != 0) return kLanecomStatusBase + status;
    answer.code = kLanecomNoAnswerCode;
    const std::string body = message.substr(3, LengthField(message) - 3);
    std::vector<std::string> fields;
    size_t start = 0;
    while (start <= body.size() && fields.size() < kFieldCount) {
        size_t tab = body.find('\t', start);
        if (tab == std::string::npos) {
            // A text after the last tab is a field too; an empty tail is not.
            if (start < body.size()) fields.push_back(body.substr(start));
            break;
        }
        fields.push_back(body.substr(start, tab - start));
        start = tab + 1;
    }
    // The numbers are read whole: in part, "1234x" would be the answer to request 1234 and "0x" an
    // approval. An empty field is 0, as the terminal leaves one it has nothing for.
    auto whole = [](const std::string& f, long long lo, long long hi, long long& n) {
        n = 0;
        return f.empty() || ReadWholeIn(f, lo, hi, n);
    };
    long long n = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string& f = fields[i];
        switch (i) {
        case 0:
            if (f.size() > kIdChars || !whole(f, INT64_MIN, INT64_MAX, n) || n != requestId) return -1;
            break;
        case 1:
            if (f.size() > kTerminalChars || !whole(f, 0, UINT32_MAX, n) || n != terminal) return -1;
            break;
        case 2:
        case 3:
        case 4:
            if ((i == 4 && f.size() > kCodeChars) || !whole(f, INT32_MIN, INT32_MAX, n)) return -1;
            (i == 2 ? answer.a : i == 3 ? answer.b : answer.code) = int(n);
            break;
        case 5: answer.message = TidyMessage(Cp866ToCp1251(f.substr(0, kMessageChars))); break;
        }
    }
    return kLanecomDone;
}

CLanecom::CLanecom(uint8_t terminalNumber, int timeout) : terminal(terminalNumber), timeoutSeconds(timeout) {}

CLanecom::~CLanecom() { Destroy(); }

int CLanecom::Exchange(double amount, bool penny, LanecomAnswer& answer) {
    int64_t requestId = 0;
    {
        std::lock_guard lock(m_lock);
        if (m_busy) return kLanecomBusy;
        m_busy = true;
        m_finished = false;
        m_result = -1;
        m_input.clear();
        m_answer = LanecomAnswer{};
        requestId = m_requestId = ProcessMilliseconds();
    }
    auto end = [&](int result) {
        {
            std::lock_guard lock(m_lock);
            answer = m_answer;
            m_busy = false;
        }
        Disconnect();
        return result;
    };
    const std::string request = BuildLanecomRequest(requestId, terminal, timeoutSeconds, amount, penny);
    if (state != kConnected && (!Ping() || !Connect())) return end(kLanecomLinkError);
    if (!Send(request.data(), request.size())) return end(kLanecomLinkError);

    const auto limit = std::chrono::milliseconds(int64_t(timeoutSeconds) * 1000) +
                       Timeout("lanecom.answer_margin", std::chrono::milliseconds(10000));
    int result = kLanecomTimeout;
    {
        // The process's stop cuts the wait as the terminal's own time-out would.
        CStopWake wake([this] {
            { std::lock_guard lock(m_lock); }
            m_done.notify_all();
        });
        std::unique_lock lock(m_lock);
        if (WaitCutByStop(m_done, lock, std::chrono::steady_clock::now() + limit, StopCut::Exchange,
                          [&] { return m_finished; }))
            result = m_result;
    }
    return end(result);
}

void CLanecom::Finish(int result) {
    m_result = result;
    m_finished = true;
    m_done.notify_all();
}

void CLanecom::OnReceive(const char* data, size_t length) {
    std::lock_guard lock(m_lock);
    if (!m_busy || m_finished) return;
    m_input.append(data, length);
    // TCP may split the answer: wait for the length the answer gives itself.
    while (m_input.size() >= kLengthBytes) {
        const size_t total = LengthField(m_input);
        if (total <= kLengthBytes) {
            m_input.clear();
            return;
        }
        if (m_input.size() < total) return;
        const std::string message = m_input.substr(0, total);
        m_input.erase(0, total);
        const int result = ParseLanecomAnswer(message, m_requestId, terminal, m_answer);
        if (result >= 0) {
            Finish(result);
            return;
        }
    }
}

void CLanecom::OnClose(int index) {
    // Only the end of the live connection counts: a late notice of an earlier connection, or
    // the fresh socket a connect makes for itself, is no answer to this exchange.
    const bool wasConnected = state == kConnected;
    CClientSocket::OnClose(index);
    std::lock_guard lock(m_lock);
    if (index == 0 && wasConnected && state == kDisconnected && m_busy && !m_finished) Finish(kLanecomLinkLost);
}

void CLanecom::OnError(const char* text) { LogPrint("[ПТ \"Lanecom\"] %s", text); }
