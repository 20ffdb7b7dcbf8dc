#include "server/registers/ams100f/ams100f.h"

#include <cmath>
#include <thread>

#include "common/timeouts.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"
#include "server/devkit/money.h"

using namespace std::chrono_literals;
using devkit::Byte;

namespace {

constexpr size_t kCodeWidth = 12;
constexpr size_t kNameWidth = 18;
constexpr uint16_t kSaleStandsAddress = 0x59BB;
constexpr uint16_t kCancelTypeAddress = 0x5A06;

std::string ReadMemory(uint16_t address, uint8_t count) {
    std::string r(1, char(kAmsReadMemory));
    devkit::PutLittleEndian(r, address, 2);
    r.push_back(char(count));
    return r;
}

std::string One(uint8_t request) { return std::string(1, char(request)); }

std::chrono::milliseconds WaitLimit() { return Timeout("ams100f.wait", 3000ms); }

}  // namespace

// ---- goods request ------------------------------------------------------------------------------

void CAms100PluDispatcher::Dispatch(std::string_view m) {
    // A request too short to hold its code asks for nothing that can be found.
    if (m.size() <= 15) {
        code.clear();
        refund = 0;
        quantity = 1.0;
        return;
    }
    refund = Byte(m, 3) & 0x0F;
    code = devkit::FieldText(m.substr(4, kCodeWidth));
    // The quantity counts only when all five of its bytes came.
    quantity = 1.0;
    if (m.size() >= 21) {
        auto mantissa = double(devkit::ReadBigEndian(m, 16, 4));
        quantity = mantissa / std::pow(10.0, Byte(m, 20));
    }
}

bool CAms100PluDispatcher::GetReply(std::string& reply) {
    const bool asked = serverSale && owner->mode == CAms100F::kModeServer;
    serverSale = false;
    const bool found = asked || FindPlu(refund);
    {
        auto talk = owner->Talk().Lock();
        talk->code = code;
        talk->quantity = quantity;
        talk->found = found;
    }
    if (!found) {
        reply = One(kAmsEnd);
        return true;
    }
    reply = One(kAmsGoods);
    reply += devkit::FitText(name, kNameWidth);
    devkit::PutBigEndian(reply, uint64_t(devkit::MoneyToHundredths(price)), 4);
    reply.push_back(char('0' + department));
    return true;
}

bool CAms100PluDispatcher::FindPlu(int) { return false; }

// ---- status and identity ------------------------------------------------------------------------

void CAms100RequestDispatcher::Dispatch(std::string_view m) {
    if (step == 1 && m.size() == 4) {
        owner->SetIdentity(devkit::BcdDigits(m), owner->Identity2());
        owner->Talk().Lock()->factoryRead = true;
    }
    if (step == 2 && m.size() == 3) {
        std::string id = "20";
        for (size_t i = 3; i-- > 0;) id += devkit::BcdDigits(m.substr(i, 1));
        owner->OnIdentity(owner->FactoryNumber(), id);
    }
    expectAnswer = false;
    step = 0;
}

bool CAms100RequestDispatcher::GetReply(std::string& reply) {
    if (!owner->IdentityWanted()) {
        expectAnswer = expectAck = false;
        step = 0;
        return false;
    }
    if (!owner->Talk().Lock()->factoryRead) {
        reply = ReadMemory(owner->FactoryNumberAddress(), 4);
        step = 1;
    } else {
        reply = ReadMemory(owner->Identity2Address(), 3);
        step = 2;
    }
    expectAnswer = true;
    return true;
}

// ---- sales --------------------------------------------------------------------------------------

void CAms100HistoryDispatcher::Start(std::string_view m) {
    kind = Byte(m, 0);
    {
        auto talk = owner->Talk().Lock();
        code = talk->code;
        quantity = talk->quantity;
    }
    m_complete = false;
    if (kind == kAmsReceiptClosed && m.size() >= 19) {
        number = uint16_t(devkit::ReadLittleEndian(m, 1, 2));
        byteD = Byte(m, 5);
        paymentFlag = Byte(m, 6);
        discountFlag = Byte(m, 7);
        operatorNo = uint8_t(Byte(m, 9) + 1);
        amountA = int32_t(uint32_t(devkit::ReadBigEndian(m, 11, 4)));
        amountB = int32_t(uint32_t(devkit::ReadBigEndian(m, 15, 4)));
        if (owner->NumbersReceiptsFromZero()) ++number;
        m_complete = true;
    } else if ((kind == kAmsSaleNoCode || kind == kAmsSale) && m.size() >= 10) {
        number = uint16_t(devkit::ReadLittleEndian(m, 1, 2));
        documentTypeByte = Byte(m, 3);
        department = Byte(m, 4);
        byteD = Byte(m, 5);
        amountA = int32_t(uint32_t(devkit::ReadBigEndian(m, 6, 4)));
        if (kind == kAmsSaleNoCode) {
            code.clear();
            quantity = 1.0;
        }
        // A sale reported for goods never asked for is not the server's to store.
        m_complete = !(kind == kAmsSale && owner->mode == CAms100F::kModeNormal && code.empty());
    }
}

void CAms100HistoryDispatcher::Finish() {
    owner->pluDispatcher->code.clear();
    owner->pluDispatcher->quantity = 1.0;
    owner->Talk().Lock()->ForgetGoods();
}

void CAms100HistoryDispatcher::Dispatch(std::string_view m) {
    if (step == 0) {
        if (!m.empty()) Start(m);
    } else if (step == 1) {
        if (kind == kAmsReceiptClosed) {
            if (m_complete)
                OnReceiptClosed(number, byteD, paymentFlag, discountFlag, operatorNo, amountA, amountB);
            step = 3;
            owner->saleBusy = 0;
            Finish();
        }
    } else if (step == 2 && m.size() == 1 && Byte(m, 0) == 0) {
        if ((kind == kAmsSaleNoCode || kind == kAmsSale) && m_complete)
            OnSale(unsigned(number) + 1, documentTypeByte, department, byteD, amountA, code, quantity);
        owner->saleBusy = 0;
        Finish();
    }
}

bool CAms100HistoryDispatcher::GetReply(std::string& reply) {
    if (step == 0) {
        reply = One(kAmsEnd);
        expectAck = true;
        step = 1;
        return true;
    }
    if (step == 1) {
        reply = ReadMemory(kSaleStandsAddress, 1);
        expectAck = false;
        expectAnswer = true;
        step = 2;
        return true;
    }
    expectAck = expectAnswer = false;
    step = 0;
    return false;
}

void CAms100HistoryDispatcher::OnSale(unsigned, uint8_t, uint8_t, int, int, const std::string&, double) {}
void CAms100HistoryDispatcher::OnReceiptClosed(unsigned, int, int, uint8_t, uint8_t, int, int) {}

// ---- cancellation -------------------------------------------------------------------------------

void CAms100CancelDispatcher::Dispatch(std::string_view m) {
    if (step == 1 && m.size() == 1) {
        expectAnswer = false;
        OnCancel(Byte(m, 0));
    }
}

bool CAms100CancelDispatcher::GetReply(std::string& reply) {
    if (step == 0) {
        reply = ReadMemory(kCancelTypeAddress, 1);
        expectAnswer = true;
        step = 1;
    } else {
        reply = One(kAmsEnd);
        expectAnswer = false;
        step = 0;
    }
    return true;
}

void CAms100CancelDispatcher::OnCancel(uint8_t) {}

// ---- the link -----------------------------------------------------------------------------------

uint32_t CAms100F::EventTimeoutMs() { return uint32_t(Timeout("ams100f.event", 1000ms).count()); }

CAms100F::CAms100F(CSerial& link, CWorkGate& requests, int addr, int ver)
    : variant(ver), address(addr), port(link),
      pluDispatcher(std::make_unique<CAms100PluDispatcher>(this)),
      requestDispatcher(std::make_unique<CAms100RequestDispatcher>(this)),
      historyDispatcher(std::make_unique<CAms100HistoryDispatcher>(this)),
      cancelDispatcher(std::make_unique<CAms100CancelDispatcher>(this)), exchange(requests, *this) {}

std::string CAms100F::FactoryNumber() { return Talk().Lock()->factoryNumber; }

std::string CAms100F::Identity2() { return Talk().Lock()->identity2; }

void CAms100F::OnIdentity(const std::string& factoryNumber, const std::string& identity2) {
    // Memory never written (zeros) names no register: every such register would share one past.
    const auto blank = [](std::string_view digits) { return digits.find_first_not_of('0') == std::string::npos; };
    const bool none = blank(factoryNumber) && blank(std::string_view(identity2).substr(std::min<size_t>(identity2.size(), 2)));
    const std::string who = factoryNumber + "|" + identity2;
    TalkHold().Answered(none ? std::string() : who);
    SetIdentity(factoryNumber, identity2);
    m_nameless = none;
    m_readingAgain = false;
    m_pollsSinceRead = 0;
    // A register without a number is heard too: one register, whose receipt is the rows without one.
    RegisterHeard(none ? std::string() : who);
}

std::string CAms100F::RowNumber(const std::string& who) {
    const size_t bar = who.find('|');
    const std::string factory = NormalIdentity(who.substr(0, bar));
    if (!factory.empty() || bar == std::string::npos) return factory;
    // A factory number of zeros is none: the second identity (its digits after the two of its kind)
    // tells the register apart, marked so that no factory number reads the same.
    const std::string second = who.substr(bar + 1);
    if (NormalIdentity(second.substr(std::min<size_t>(second.size(), 2))).empty()) return {};
    return "#" + second;
}

bool CAms100F::ReadingIdentity() { return !TalkHold().Heard() || m_readingAgain; }

bool CAms100F::IdentityWanted() {
    if (ReadingIdentity()) return true;
    // Served without a past meanwhile; read again now and then, both steps.
    if (!m_nameless || ++m_pollsSinceRead < kPollsBetweenReads) return false;
    m_readingAgain = true;
    Talk().Lock()->factoryRead = false;
    return true;
}

void CAms100F::SetIdentity(const std::string& factoryNumber, const std::string& identity2) {
    auto talk = Talk().Lock();
    // A factory number never written (zeros) is none; the second identity may still tell the
    // register apart.
    talk->factoryNumber = NormalIdentity(factoryNumber.substr(0, 8));
    talk->identity2 = identity2.substr(0, 8);
}

// Only variants 1 to 3 have a known memory map; any other reads that of variant 1.
uint16_t CAms100F::FactoryNumberAddress() const {
    switch (variant) {
    case 2: return 0x4B45;
    case 3: return 0x4B25;
    default: return 0x4A1C;
    }
}

uint16_t CAms100F::Identity2Address() const { return variant == 2 ? 0x4AFB : 0x4ADB; }

bool CAms100F::NumbersReceiptsFromZero() const { return variant != 2; }

void CAms100F::SwitchParity(uint8_t code) {
    port.parity = code;
    port.ApplySettings();
    std::this_thread::sleep_for(Timeout("ams100f.phase_switch", 50ms));
}

void CAms100F::SendAddress() {
    SwitchParity(kParityMark);
    const char a = char(address & 0xFF);
    port.Write(&a, 1);
}

bool CAms100F::SendFrame(std::string_view data) {
    if (data.size() > kMaxFrame) return false;
    SwitchParity(kParitySpace);
    std::string frame(1, char(data.size()));
    frame += data;
    m_lastCheck = devkit::InvertedSum8(data, uint8_t(data.size()));
    frame.push_back(char(m_lastCheck));
    return port.Write(frame.data(), frame.size());
}

IAms100Dispatcher* CAms100F::Choose(uint8_t code) const {
    switch (code) {
    case kAmsStatus: return requestDispatcher.get();
    case kAmsReceiptClosed:
    case kAmsSaleNoCode:
    case kAmsSale:
    case kAmsSalesNoData: return historyDispatcher.get();
    case kAmsGoodsRequest: return pluDispatcher.get();
    case kAmsCancel: return cancelDispatcher.get();
    default: return nullptr;
    }
}

void CAms100F::Reply(const Lock& lock, IAms100Dispatcher* d) {
    std::string reply;
    if (d->GetReply(reply) && slot.Put(lock, std::move(reply)))
        return;
    m_current = nullptr;
    slot.Finish(lock);
    exchange.End();
}

// One complete frame with a right check byte: acknowledgement, length, data, check.
void CAms100F::HandleFrame(const Lock& lock) {
    const uint8_t ack = uint8_t(m_rx[0]);
    const std::string_view data = std::string_view(m_rx).substr(2, uint8_t(m_rx[1]));
    const bool idle = !slot.Busy(lock);
    if (idle && data.size() >= 2 && Byte(data, 0) == kAmsStatus && Byte(data, 1) != mode) {
        slot.Put(lock, std::string{char(kAmsMode), char(mode.load())});
        return;
    }
    IAms100Dispatcher* d = nullptr;
    if (!idle && m_current && m_current->expectAnswer) {
        // An answer to a request the register did not take belongs to nobody.
        if (ack != m_lastCheck) m_current = nullptr;
        slot.Finish(lock);
        d = m_current;
    } else {
        // A message that came unpolled while the device ends is not taken.
        if (!exchange.Begin()) {
            m_current = nullptr;
            return;
        }
        d = Choose(Byte(data, 0));
        if (d) d->step = 0;
        m_current = d;
    }
    if (!d) {
        slot.Put(lock, One(kAmsEnd));
        return;
    }
    d->Dispatch(data);
    slot.Changed(lock);   // the message may end what a command waits for (a sale)
    Reply(lock, d);
}

void CAms100F::OnReceive(const char* bytes, size_t length) {
    if (length == 0) return;
    Lock lock = slot.Hold();
    if (port.parity != kParitySpace) {
        m_rx.clear();
        if ((uint8_t(bytes[0]) | 0x20) == (uint8_t(address) | 0x20)) {
            answered = 1;
            std::string request;
            if (slot.Take(lock, request)) {
                SendFrame(request);
            } else if (exchange.Begin()) {
                // The poll opens an exchange; a device that ends invites no more messages. A
                // device reads who its register is before it polls, as at its start: nothing the
                // register says is taken for what is kept for it before that.
                if (requestDispatcher->GetReply(request) && slot.Put(lock, request)) {
                    m_current = requestDispatcher.get();
                    SendFrame(request);
                } else {
                    SendFrame(One(kAmsPoll));
                }
            }
        } else {
            SendAddress();
        }
        return;
    }
    for (size_t i = 0; i < length; ++i) {
        m_rx.push_back(bytes[i]);
        if (m_rx.size() > kMaxFrame) {
            m_rx.clear();
            SendAddress();
            return;
        }
        if (m_rx.size() <= 3 || m_rx.size() != size_t(uint8_t(m_rx[1])) + 3) continue;
        const std::string_view body = std::string_view(m_rx).substr(2, m_rx.size() - 3);
        if (devkit::InvertedSum8(body, uint8_t(m_rx[1])) != uint8_t(m_rx.back())) {
            m_rx.clear();
            SendAddress();
            return;
        }
        TalkHold().Spoke();
        HandleFrame(lock);
        m_rx.clear();
        SendAddress();
    }
    AfterChunk(lock);
}

// A lone acknowledgement: the register took the frame and has nothing to say.
void CAms100F::AfterChunk(const Lock& lock) {
    if (m_rx.size() != 1 || !slot.Busy(lock) || uint8_t(m_rx[0]) != m_lastCheck) return;
    if (m_current && m_current->expectAck) {
        m_current->Dispatch(std::string_view());
        slot.Changed(lock);
        Reply(lock, m_current);
    } else if (m_current && m_current->expectAnswer) {
        return;
    } else {
        slot.Finish(lock);
        // After goods the register reports their sale when it will: the goods wait in the
        // conversation, not in the exchange.
        exchange.End();
    }
    m_rx.clear();
    SendAddress();
}

void CAms100F::OnTimeout() {
    Lock lock = slot.Hold();
    answered = 0;
    m_current = nullptr;
    exchange.End();
    m_rx.clear();
    slot.Resync(lock, std::string{char(kAmsResync), '\0'});
    m_lastCheck = 0;
    // The register that went quiet between the two parts may not be the one that answers next:
    // both are read again from the one on the line, never half of each.
    if (ReadingIdentity()) Talk().Lock()->factoryRead = false;
    SendAddress();
}

bool CAms100F::LinkUsable() { return port.Usable(); }

bool CAms100F::WaitIdle() { return slot.WaitIdle(WaitLimit()); }

void CAms100F::ForgetSale() {
    Lock lock = slot.Hold();
    pluDispatcher->serverSale = false;
    pluDispatcher->code.clear();
    pluDispatcher->quantity = 1.0;
    Talk().Lock()->ForgetGoods();
    saleBusy = 0;
}

bool CAms100F::Exchange(std::string request, const std::function<void()>& prepare) {
    return slot.Exchange(std::move(request), WaitLimit(), prepare);
}

bool CAms100F::CancelReceipt() {
    if (!LinkUsable() || !WaitIdle()) return false;
    mode = kModeServer;
    bool ok = Exchange(std::string("\x09\x02\x17\x17", 4));
    // The register is back in its own mode whether or not it took the keys.
    mode = kModeNormal;
    return ok;
}
