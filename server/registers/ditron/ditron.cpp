/*
 * Speaks a framed serial protocol with a cash register: it assembles frames byte by byte,
 * acknowledges them and hands each to a dispatcher chosen by its command letter. The port's events
 * enter through OnReceive and OnTimeout, which take the device lock and hold it while the
 * dispatchers run. Callers such as Command send a request under the same lock and sleep on the
 * idle condition, which lets the answer in. The link must first be opened by the wake byte and the
 * register's announcement; then the timeouts ask for the parameters, which set the field widths,
 * and for the number. Link state and layout live in the conversation, under its own lock.
 */
#include "server/registers/ditron/ditron.h"

#include <cmath>

#include "common/format.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"
#include "server/devkit/serial_link.h"

using namespace std::chrono_literals;
using devkit::Byte;

namespace {

constexpr uint8_t kDle = 0x10, kStx = 0x02, kEtx = 0x03, kEnq = 0x05, kAck = 0x06, kNak = 0x15, kBel = 0x07,
                  kWake = 0x1F;
constexpr size_t kBelFrame = 8;
constexpr size_t kTextCode = 20;
constexpr uint8_t kSubParameters = 1;

std::chrono::milliseconds EventTimeout() { return Timeout("ditron.event", 1000ms); }
std::chrono::milliseconds LineLimit() { return Timeout("ditron.line", 3000ms); }
std::chrono::milliseconds AnswerLimit() { return Timeout("ditron.answer", 3000ms); }

// Covers the body before its DLE bytes are doubled, with the closing ETX mixed in. SendFrame and
// OnByte both use it, so the two directions stay in step.
uint8_t Check(std::string_view body) { return uint8_t(kEtx ^ devkit::Xor8(body)); }

}  // namespace

// ---- dispatchers --------------------------------------------------------------------------------

void CDitronBDispatcher::Dispatch(std::string_view) { owner->SendFrame("B"); }

// A leading FF marks a text code of 20 characters, stripped of trailing blanks and zeros.
// Otherwise the code is packed BCD of the layout's width and loses its leading zeros: 00 12 34
// reads as "1234".
std::string CDitron::ReadCode(std::string_view data, const DitronLayout& layout, size_t& used) {
    if (!data.empty() && Byte(data, 0) == 0xFF) {
        std::string code(data.substr(1, kTextCode));
        while (!code.empty() && (code.back() == ' ' || code.back() == '\0')) code.pop_back();
        // May exceed the data when the text is short, so a caller compares it with the size before
        // reading on.
        used = 1 + kTextCode;
        return code;
    }
    used = std::min(layout.codeWidth, data.size());
    return Format("%llu", static_cast<unsigned long long>(FromBcd(data.substr(0, used))));
}

void CDitronFDispatcher::Dispatch(std::string_view data) {
    if (data.empty()) return;
    const DitronLayout layout = owner->Talk().Lock()->layout;
    size_t used = 0;
    const std::string code = CDitron::ReadCode(data, layout, used);
    // Stands when the message has no quantity bytes or the layout gives them no width.
    int64_t quantity = 1000;
    if (data.size() > used && layout.quantityWidth)
        quantity = int64_t(CDitron::FromBcd(data.substr(used, layout.quantityWidth)));
    OnGoods(code, quantity, Byte(data, 0) == 0xFF);
}

void CDitronFDispatcher::OnGoods(const std::string&, int64_t, bool) { owner->SendFrame("NHETU"); }

void CDitronTDispatcher::Dispatch(std::string_view data) {
    // An answer without the number, or with an empty one, says no one.
    std::string number(data.substr(std::min<size_t>(data.size(), 2), 8));
    // Cuts at the first zero byte; when there is none, find returns npos and the size stays.
    number.resize(std::min(number.size(), number.find('\0')));
    owner->OnNumber(number);
    owner->SetIdle();
}

void CDitronUDispatcher::Dispatch(std::string_view data) {
    // With ansiNames one byte precedes the result code. An empty answer counts as a bad command.
    if (owner->ansiNames && !data.empty()) data.remove_prefix(1);
    owner->result = data.empty() ? int(kDitronBadCommand) : int(Byte(data, 0));
    if (owner->result == kDitronOk) {
        // Byte 23 is the last one read, hence the 24. A shorter answer leaves parametersRead
        // unset, and OnTimeout asks again.
        if (owner->subCommand == kSubParameters && data.size() >= 24) {
            DitronLayout l;
            const uint8_t flags = Byte(data, 14);
            // Three bits of one byte: 5, for example, means text codes and a price but no
            // quantity.
            l.textCodes = flags & 1;
            l.hasQuantity = flags & 2;
            l.hasPrice = flags & 4;
            l.codeWidth = Byte(data, 15);
            l.nameWidth = Byte(data, 16);
            l.capacity = uint32_t(CDitron::FromBcd(data.substr(17, 2)));
            l.records = uint32_t(CDitron::FromBcd(data.substr(19, 2)));
            l.sumWidth = Byte(data, 21);
            l.quantityWidth = Byte(data, 22);
            l.priceWidth = Byte(data, 23);
            owner->Talk().Lock()->layout = l;
            owner->parametersRead = true;
        } else if (owner->subCommand == 10) {
            // The result code was read from byte 0, so there is at least that byte to step over.
            owner->yDispatcher->Dispatch(data.substr(1));
        }
    }
    owner->SetIdle();
}

// ---- link ---------------------------------------------------------------------------------------

CDitron::CDitron(CSerial& port, bool ansiNames, bool online)
    : port(port), ansiNames(ansiNames), online(online), bDispatcher(std::make_unique<CDitronBDispatcher>(this)),
      fDispatcher(std::make_unique<CDitronFDispatcher>(this)), gDispatcher(std::make_unique<CDitronGDispatcher>(this)),
      tDispatcher(std::make_unique<CDitronTDispatcher>(this)), uDispatcher(std::make_unique<CDitronUDispatcher>(this)),
      yDispatcher(std::make_unique<CDitronYDispatcher>(this)) {}

uint32_t CDitron::EventTimeoutMs() { return uint32_t(EventTimeout().count()); }

uint64_t CDitron::FromBcd(std::string_view data) {
    uint64_t v = 0;
    // Each byte gives two decimal digits, so 12 34 becomes 1234. A half-byte above 9 is taken
    // modulo 10, which keeps it to one digit: A counts as 0.
    for (char c : data) v = v * 100 + ((uint8_t(c) >> 4) % 10) * 10 + (uint8_t(c) & 0x0F) % 10;
    return v;
}

std::string CDitron::DeviceText(const std::string& text) const {
    if (ansiNames) return text;
    return devkit::ToOem(Upper1251(text));
}

void CDitron::Write(const std::string& bytes) { port.Write(bytes.data(), bytes.size()); }

// Frames the data as DLE STX, body, DLE ETX, check. The body starts with the conversation's
// sequence and frame id, which OnFrame takes from the register's latest frame. Data beyond
// kMaxData is cut off without notice, so Command tests the length first.
void CDitron::SendFrame(std::string_view data) {
    if (data.size() > kMaxData) data = data.substr(0, kMaxData);
    std::string body;
    {
        auto talk = Talk().Lock();
        body = {char(talk->sequence), char(talk->frameId)};
    }
    body += data;
    std::string f{char(kDle), char(kStx)};
    for (char c : body) {
        f.push_back(c);
        // A 10 in the body is sent twice, or the register would take it for the start of DLE ETX.
        if (uint8_t(c) == kDle) f.push_back(c);
    }
    f += {char(kDle), char(kEtx), char(Check(body))};
    // Kept for a NAK, which repeats it; an ACK clears it.
    m_lastFrame = f;
    Write(f);
}

void CDitron::OnNumber(const std::string& given) {
    // Blanks are padding; eight of them are no number.
    const std::string number = NormalIdentity(given);
    // What this device read of the register: the conversation it goes on with takes it.
    const DitronState read = Talk().Copy();
    const RegisterOnLine who = Identified(number);
    auto talk = Talk().Lock();
    if (who == RegisterOnLine::New) {
        // Another register than the line's: it is started as at a server start (1F, its
        // announcement, parameters and number), and its own messages wait for that.
        *talk = DitronState{};
        talk->factoryNumber = number;
        parametersRead = numberRead = false;
        return;
    }
    // The link is this device's own, so its sequence and frame id replace those stored. The layout
    // is replaced just when this device has read it; otherwise the stored one stands.
    talk->linked = read.linked;
    talk->sequence = read.sequence;
    talk->frameId = read.frameId;
    if (parametersRead) talk->layout = read.layout;
    talk->factoryNumber = number;
    // No identity: served as a register without a past, and asked again when the line is idle.
    numberRead = !number.empty();
    // Lets the messages queued in m_early be dispatched.
    m_answered = true;
}

void CDitron::SetIdle() {
    m_idle = true;
    m_idleChanged.notify_all();
}

// The wait releases the device lock, without which OnReceive could not take in the answer. Returns
// false if the line is still busy at the limit.
bool CDitron::WaitIdle(std::unique_lock<std::mutex>& held, std::chrono::milliseconds limit) {
    return m_idleChanged.wait_for(held, limit, [&] { return m_idle; });
}

// Sends one U request and waits for its answer: first for the line to fall idle, then for
// uDispatcher to set result and idle. It takes the device lock itself, so it must not be called
// with that lock held.
int CDitron::Command(uint8_t sub, std::string_view data) {
    // Parameters, goods and journal are the off-line register's: on-line the cashier works on them.
    if (online) return kDitronNotOffLine;
    if (data.size() > kMaxData) return kDitronBadCommand;
    if (!devkit::SerialUsable(port)) return kDitronNoAnswer;
    std::unique_lock held(lock);
    if (!Talk().Lock()->linked) return kDitronNotOffLine;
    if (!WaitIdle(held, LineLimit())) return kDitronNoAnswer;
    m_idle = false;
    m_timedOut = false;
    m_timeouts = 0;   // silences before this command do not count against it
    subCommand = sub;
    result = kDitronNoAnswer;
    std::string frame{'U', '\0', char(sub)};
    frame += data;
    SendFrame(frame);
    // OnTimeout also sets the line idle when it gives up, so a successful wait alone does not
    // prove an answer.
    if (!WaitIdle(held, AnswerLimit()) || m_timedOut) {
        SetIdle();   // the line is not held by an answer that never comes
        return kDitronNoAnswer;
    }
    return result;
}

bool CDitron::Answered() {
    std::lock_guard held(lock);
    return Talk().Lock()->linked && !m_timedOut;
}

std::string CDitron::AskFactoryNumber() {
    if (!devkit::SerialUsable(port)) return {};
    std::unique_lock held(lock);
    // The conversation's lock is let go before the wait.
    if (!Talk().Lock()->linked) return {};
    if (!WaitIdle(held, LineLimit())) return {};
    m_idle = false;
    m_timedOut = false;
    m_timeouts = 0;
    // Cleared before asking; OnNumber sets it again if the answer holds a number.
    numberRead = false;
    SendFrame("T");
    if (!WaitIdle(held, AnswerLimit()) || m_timedOut) {
        SetIdle();
        return {};
    }
    return FactoryNumber();
}

bool CDitron::CodeFits(const std::string& code) {
    std::lock_guard held(lock);
    const DitronLayout l = Talk().Lock()->layout;
    // Packed BCD holds two digits a byte: a width of 7 takes codes of up to 14 digits, while a
    // text code is limited to 7 characters.
    return l.textCodes ? code.size() <= l.codeWidth : devkit::CodeFitsDigits(code, 2 * l.codeWidth);
}

int CDitron::SumDigits() {
    std::lock_guard held(lock);
    return int(2 * Talk().Lock()->layout.sumWidth);
}

int CDitron::WritePlu(int operation, const std::string& code, const std::string& name, uint8_t tax, uint64_t price) {
    size_t cw = 0, nw = 0, sw = 0;
    bool text = false;
    {
        // The layout is copied and the lock released, since Command locks the same non-recursive
        // mutex.
        std::lock_guard held(lock);
        const DitronLayout l = Talk().Lock()->layout;
        cw = l.codeWidth;
        nw = l.nameWidth;
        sw = l.sumWidth;
        text = l.textCodes;
    }
    std::string r;
    if (text) {
        // Builds the format from the width: 13 gives "%-13.13s", which both pads and cuts, so the
        // field has its exact size.
        r = Format(Format("%%-%zu.%zus", cw, cw).c_str(), code.c_str());
    } else {
        uint64_t v = 0;
        devkit::ParseDigits(code, v);
        r = devkit::NumberToPackedBcd(v, cw);
    }
    r += Format(Format("%%-%zu.%zus", nw, nw).c_str(), DeviceText(name).c_str());
    r.append(4, '\0');
    r += devkit::NumberToPackedBcd(tax % 100, 1);
    r.push_back('\0');
    r += devkit::NumberToPackedBcd(price, sw);
    r += std::string(2 * sw, '\0');
    // Operations 0, 1 and 2 become sub-commands 2, 6 and 10; the answer to 10 is passed on to
    // yDispatcher as well.
    return Command(uint8_t(operation * 4 + 2), r);
}

void CDitron::OnReceive(const char* data, size_t length) {
    std::lock_guard held(lock);
    for (size_t i = 0; i < length; ++i) OnByte(uint8_t(data[i]));
}

void CDitron::OnTimeout() {
    std::lock_guard held(lock);
    // A silence ends whatever was half received; the next byte starts afresh.
    m_rx.clear();
    m_inFrame = m_dle = m_checkNext = false;
    // The register read answered on another device: whoever is on this line now is started and
    // read as at the device's start (its fresh conversation wakes it first).
    if (numberRead && !StillHeard()) parametersRead = numberRead = false;
    const DitronState talk = Talk().Copy();
    if (!talk.linked) {
        // Repeated at each timeout until the announcement arrives. Nothing else is sent before
        // that.
        const char wake = char(kWake);
        port.Write(&wake, 1);
        return;
    }
    // Parameters and number as at the device's start, whatever the line's conversation knows.
    if (m_idle && (!parametersRead || !numberRead)) {
        m_idle = false;
        m_timeouts = 0;
        m_timedOut = false;
        result = kDitronOk;
        if (!parametersRead) {
            subCommand = kSubParameters;
            SendFrame(std::string{'U', '\0', char(kSubParameters)});
        } else {
            SendFrame("T");
        }
    }
    // After a command zeroes the counter, two timeouts raise it to 2 and the third gives up,
    // waking the waiting caller with m_timedOut set.
    if (m_timeouts > 1) {
        m_timeouts = 0;
        m_timedOut = true;
        result = kDitronNoAnswer;
        SetIdle();
    } else {
        ++m_timeouts;
    }
}

void CDitron::OnByte(uint8_t b) {
    // The byte after DLE ETX is the check and may have any value, even 10, so it is taken before
    // all other tests. A frame that fails it is dropped without a reply.
    if (m_checkNext) {
        m_checkNext = false;
        if (b == Check(m_body)) OnFrame();
        m_body.clear();
        return;
    }
    // An unlinked register announces itself with eight bytes starting with BEL. The following ones
    // are collected whatever their value.
    if (!m_inFrame && (b == kBel || !m_rx.empty()) && !Talk().Lock()->linked) {
        m_rx.push_back(char(b));
        if (m_rx.size() == kBelFrame) {
            auto talk = Talk().Lock();
            // The next sequence after the announced one, wrapping from 255 to 0.
            talk->sequence = uint8_t(Byte(m_rx, 1) + 1);
            talk->linked = true;
            m_rx.clear();
        }
        return;
    }
    if (!m_inFrame) {
        if (m_dle) {
            m_dle = false;
            if (b == kStx) {
                m_inFrame = true;
                m_body.clear();
            }
            return;
        }
        switch (b) {
        case kDle: m_dle = true; return;
        case kEnq: {
            const char ack = char(kAck);
            port.Write(&ack, 1);
            return;
        }
        case kAck: m_lastFrame.clear(); return;
        case kNak:
            if (!m_lastFrame.empty()) Write(m_lastFrame);
            return;
        default: return;
        }
    }
    if (m_dle) {
        m_dle = false;
        if (b == kDle) {
            // A doubled DLE is one data byte, undoing what the sender did.
            m_body.push_back(char(b));
        } else if (b == kEtx) {
            m_inFrame = false;
            m_checkNext = true;
            return;
        } else if (b == kStx) {
            // A new start inside a frame: the old one was broken off, and reading goes on with the
            // new body.
            m_body.clear();
            return;
        } else {
            m_inFrame = false;
            m_body.clear();
            return;
        }
    } else if (b == kDle) {
        m_dle = true;
        return;
    } else {
        m_body.push_back(char(b));
    }
    // Bounds the body if the closing DLE ETX never comes.
    if (m_body.size() > kMaxFrame) {
        m_inFrame = false;
        m_body.clear();
    }
}

void CDitron::OnFrame() {
    const std::string body = m_body;
    const char ack = char(kAck);
    port.Write(&ack, 1);
    // The command letter is at index 4, so anything shorter cannot be dispatched, though it has
    // been acknowledged.
    if (body.size() < 5) return;
    Spoke();
    {
        auto talk = Talk().Lock();
        talk->sequence = Byte(body, 0);
        talk->frameId = Byte(body, 1);
    }
    // The register's own messages are read in its conversation: they wait until it has said who
    // it is (a full queue no longer waits rather than lose one).
    constexpr size_t kEarlyMessages = 64;
    // T and U pass at once because they carry the answers to the start-up requests; holding T back
    // would keep m_answered from being set.
    if (!m_answered && body[4] != 'T' && body[4] != 'U' && m_early.size() < kEarlyMessages) {
        m_early.push_back(body);
        return;
    }
    Dispatch(body);
    // Runs after the current frame, oldest first. The flag is tested each round, since a
    // dispatched message may change the state.
    while (m_answered && !m_early.empty()) {
        const std::string early = std::move(m_early.front());
        m_early.pop_front();
        Dispatch(early);
    }
}

void CDitron::Dispatch(const std::string& body) {
    // Needs the five bytes OnFrame has checked for. With exactly five the data is empty, which the
    // dispatchers must accept.
    const std::string_view data = std::string_view(body).substr(5);
    switch (body[4]) {
    case 'B': bDispatcher->Dispatch(data); break;
    case 'F': fDispatcher->Dispatch(data); break;
    case 'G': gDispatcher->Dispatch(data); break;
    case 'T': tDispatcher->Dispatch(data); break;
    case 'U': uDispatcher->Dispatch(data); break;
    case 'Y': yDispatcher->Dispatch(data); break;
    default: break;
    }
}
