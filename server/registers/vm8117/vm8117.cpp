/*
 * Runs the link to a cash register over a serial line or UDP and builds the goods and client
 * records that travel on it. Serial bytes are gathered into frames and decoded, while a datagram
 * is taken as a whole message; both paths meet in OnMessage, which sorts messages by their first
 * byte into reports, requests and answers. Commands go out through Ask, one at a time, and the
 * caller sleeps on m_changed until the receiving side ends the wait through EndWaiting. m_lock
 * guards that shared state and is not held while bytes are sent. Whose conversation the data
 * belong to is settled by SetIdentity, fed by the register's own reports or by the clock thread's
 * question.
 */
#include "server/registers/vm8117/vm8117.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/money.h"
#include "common/thread_guard.h"
#include "common/timeouts.h"
#include "server/device/cash_reg.h"
#include "server/devkit/codec.h"
#include "server/devkit/money.h"

namespace vm8117 {

using namespace std::chrono_literals;
using devkit::Byte;

namespace {

// A register that keeps interrupting a command gets it this many times, then the command fails.
constexpr int kMaxRounds = 20;
// SYN bytes put up with while one command waits; beyond this the command times out even if the
// register still signals that it is busy.
constexpr int kMaxSyn = 50;
constexpr size_t kMaxFramed = 0xFF - 0x20;  // LEN must stay a single byte above the control bytes

std::chrono::milliseconds Ms(long v) { return std::chrono::milliseconds(v); }

void PutLe(std::string& out, uint64_t v, size_t width) { devkit::PutLittleEndian(out, v, width); }
uint64_t Le(std::string_view s, size_t pos, size_t width) { return devkit::ReadLittleEndian(s, pos, width); }

// The code in reverse into a 13-byte field.
void PutReversedCode(std::string& record, std::string_view code, bool keepTail) {
    // A code longer than the field loses its head when keepTail is set and its tail otherwise. A
    // shorter one leaves the rest of the field as the zeros it was made with: "123" becomes '3',
    // '2', '1' and ten zeros.
    std::string_view kept = code;
    if (kept.size() > kCodeWidth) kept = keepTail ? kept.substr(kept.size() - kCodeWidth) : kept.substr(0, kCodeWidth);
    for (size_t i = 0; i < kept.size(); ++i) record[i] = kept[kept.size() - 1 - i];
}

// |percent| × 100 with bit 15 for a markup.
uint16_t DiscountWord(double discount) {
    // 5.25 gives 525 (0x020D), and -5.25, a markup, gives 0x820D. The mask keeps the amount out of
    // bit 15, so a larger amount would lose its upper bits here; GoodsFit and ClientFit measure it
    // beforehand.
    auto v = uint16_t(MoneyUnitsAt(std::fabs(discount), 2) & 0x7FFF);
    return discount < 0 ? uint16_t(v | 0x8000) : v;
}

// The 15 bits that DiscountWord leaves for the amount beside the markup bit.
constexpr devkit::NumberField kDiscountField = devkit::BitsField(15);

// Text is cut by bytes to the field and gets no terminator. The record must already reach to at +
// width, as nothing here makes it longer.
void PutText(std::string& record, size_t at, std::string_view text, size_t width) {
    std::string_view t = text.substr(0, std::min(text.size(), width));
    std::copy(t.begin(), t.end(), record.begin() + long(at));
}

}  // namespace

// Wraps a message for the serial line: STX, length, the bytes, their high bits, two check bytes,
// ETX. The message 03 90 becomes STX 22 83 90 A0 2B 23 ETX. An empty or overlong message gives an
// empty frame, which Ask turns into kWrongParameters and SendRaw refuses.
std::string EncodeFrame(std::string_view message) {
    const size_t n = message.size();
    if (n == 0 || n > kMaxFramed) return {};
    std::string frame;
    frame.push_back(char(kStx));
    frame.push_back(char(n + 0x20));
    uint8_t x = 0;
    for (char c : message) {
        // With bit 7 set, no payload byte can look like a control byte, so the receiver may search
        // the stream for those without knowing where a frame stands.
        auto b = uint8_t(uint8_t(c) | 0x80);
        frame.push_back(char(b));
        x ^= b;
    }
    // The high bits lost above travel in one extra byte per seven message bytes, the first of the
    // group in bit 6 and the seventh in bit 0. For 03 90 the second byte had its bit set: 0x80 |
    // 0x20 = 0xA0.
    for (size_t g = 0; g * 7 < n; ++g) {
        uint8_t high = 0x80;
        for (size_t k = 0; k < 7 && g * 7 + k < n; ++k)
            if (uint8_t(message[g * 7 + k]) & 0x80) high |= uint8_t(0x40 >> k);
        frame.push_back(char(high));
        x ^= high;
    }
    // The XOR goes out as two nibbles, each raised by 0x20 to stay clear of control bytes: 0xB3 is
    // sent as 2B 23.
    frame.push_back(char((x >> 4) + 0x20));
    frame.push_back(char((x & 0x0F) + 0x20));
    frame.push_back(char(kEtx));
    return frame;
}

// The message stays empty unless the whole frame passes, since it is filled after the last check.
bool DecodeFrame(std::string_view f, std::string& message) {
    message.clear();
    const size_t len = f.size();
    // Seven is the frame of a one-byte message: STX, LEN, the byte, its high-bit byte, two check
    // bytes and ETX. Shorter input would also make the length below wrap around.
    if (len < 7 || Byte(f, 0) != kStx || Byte(f, len - 1) != kEtx) return false;
    // The sum covers what lies between LEN and the check bytes. LEN itself is outside it, so a
    // damaged LEN has to be caught by the bounds test further down.
    const uint8_t x = devkit::Xor8(f.substr(2, len - 5));
    if (Byte(f, len - 3) != (x >> 4) + 0x20 || Byte(f, len - 2) != (x & 0x0F) + 0x20) return false;
    const size_t n = uint8_t(Byte(f, 1) - 0x20);
    // Every high-bit byte must lie before the check bytes.
    if (n == 0 || 2 + n + (n - 1) / 7 >= len - 3) return false;
    message.resize(n);
    for (size_t j = 0; j < n; ++j) {
        const uint8_t high = Byte(f, 2 + n + j / 7);
        const bool bit7 = high & (0x40 >> (j % 7));
        message[j] = char((Byte(f, 2 + j) & 0x7F) | (bit7 ? 0x80 : 0));
    }
    return true;
}

// Two decimal digits packed in a byte: 0x25 gives 25, while 0x2A is no such number and gives -1.
int Bcd(uint8_t b) {
    if ((b >> 4) > 9 || (b & 0x0F) > 9) return -1;
    return (b >> 4) * 10 + (b & 0x0F);
}

// Undoes PutReversedCode: reading from the end restores the order, and the zero padding drops out.
std::string ReversedCode(std::string_view field) {
    std::string code;
    for (size_t i = field.size(); i-- > 0;)
        if (field[i] != '\0') code.push_back(field[i]);
    return code;
}

// The record starts as zeros, so unused places need no filling. After the code and the name, the
// tail from offset 49 holds price (49 to 52), department (53), discount (54 and 55), flags (56)
// and quantity (57 to 60). OnRequest puts the values of a register's request at these same
// offsets.
std::string GoodsBytes(const GoodsFields& g) {
    std::string r(kGoodsRecord, '\0');
    PutReversedCode(r, g.code, g.keepTail);
    PutText(r, 13, g.name, kNameWidth);
    std::string tail;
    // The price is cut to 32 bits and keeps its sign in two's complement; GoodsFit checks the
    // width beforehand.
    PutLe(tail, uint64_t(uint32_t(int32_t(g.price))), 4);
    tail.push_back(char(g.department));
    PutLe(tail, DiscountWord(g.discount), 2);
    tail.push_back(char(g.flags));
    PutLe(tail, g.quantity, 4);
    std::copy(tail.begin(), tail.end(), r.begin() + 49);
    return r;
}

// Quantity and keepTail are not in the stored record and stay at the defaults of GoodsFields. An
// sq other than 1 marks the goods as weighed.
GoodsFields LoadedGoods(const OfflinePluRecord& plu, bool penny) {
    GoodsFields g;
    g.code = plu.plu;
    g.name = plu.pluName;
    g.price = devkit::MoneyToUnits(plu.price, penny);
    g.department = plu.department;
    g.discount = plu.discount;
    if (plu.sq != 1) g.flags |= kGoodsWeighed;
    if (plu.noDiscount) g.flags |= kGoodsNoDiscount;
    return g;
}

// The field under check is written to wide ahead of each test, so after false it tells which value
// did not fit; after true it means nothing. The discount goes in without its sign, which
// DiscountWord carries in a bit of its own.
bool GoodsFit(ICashReg& device, const std::string& code, double price, double discount, devkit::GoodsValue& wide) {
    int64_t units = 0;
    wide = devkit::GoodsValue::Price;
    if (!devkit::GoodsMoney(device, code, wide, price, devkit::BitsField(32), units)) return false;
    wide = devkit::GoodsValue::Discount;
    return devkit::GoodsUnits(device, code, wide, std::fabs(discount), 2, kDiscountField, units);
}

bool ClientFit(ICashReg& device, const std::string& code, double discount, double credit,
               devkit::NumberField creditField, devkit::GoodsValue& wide) {
    // Same scheme as GoodsFit, discount first and credit second. The caller chooses the credit's
    // range, and the device's penny setting decides between two decimals and none.
    int64_t units = 0;
    wide = devkit::GoodsValue::Discount;
    if (!devkit::ClientUnits(device, code, wide, std::fabs(discount), 2, kDiscountField, units)) return false;
    wide = devkit::GoodsValue::Credit;
    return devkit::ClientUnits(device, code, wide, credit, device.penny ? 2 : 0, creditField, units);
}

// Flags and credit are left at their defaults, so ClientBytes writes a credit for such a client
// only if the caller fills it in.
ClientFields LoadedClient(const OfflineClientRecord& client) {
    ClientFields c;
    c.code = client.code;
    c.name = client.clientName;
    c.discount = client.discount;
    c.track = client.track2;
    return c;
}

// Fixed offsets in a zeroed record: code at 0, name at 13, discount at 49, flags at 51, track at
// 61, credit at 98. An overlong client code keeps its beginning, unlike a goods code with
// keepTail.
std::string ClientBytes(const ClientFields& c) {
    std::string r(kClientRecord, '\0');
    PutReversedCode(r, c.code, false);
    PutText(r, 13, c.name, kNameWidth);
    std::string d;
    PutLe(d, DiscountWord(c.discount), 2);
    std::copy(d.begin(), d.end(), r.begin() + 49);
    r[51] = char(c.flags);
    PutText(r, 61, c.track, kTrackWidth);
    // Without a credit the bytes from 98 to 102 stay zero, which differs from a credit of zero:
    // that one still sets byte 102 to 2.
    if (c.credit) {
        std::string credit;
        PutLe(credit, uint64_t(uint32_t(int32_t(c.creditUnits))), 4);
        std::copy(credit.begin(), credit.end(), r.begin() + 98);
        r[102] = 2;
    }
    return r;
}

// ---- the link ---------------------------------------------------------------------------------

CKormin::CKormin(CSerial& serial, CServerSocket& socket, std::string hostText, int port)
    : host(std::move(hostText)), m_serial(serial), m_socket(socket), m_peerPort(port) {
    m_peer.sin_family = AF_INET;
    m_peer.sin_port = htons(uint16_t(port));
    // Only a numeric IPv4 address is understood; a host name fails here. The zero address then
    // stands for "no register": OnUdpOpened does not tie the socket to it.
    if (port == 0 || inet_pton(AF_INET, host.c_str(), &m_peer.sin_addr) != 1) m_peer.sin_addr.s_addr = 0;
}

// The clock thread works on this object's members and must have ended before they go.
CKormin::~CKormin() { StopLink(); }

// Wakes whoever waits on m_changed and then joins the clock thread, so it must not be called on
// that thread. m_stopping is set under m_lock, or a waiter that had just tested it could go to
// sleep and miss the wake-up. Once it is set, StartClockThread makes no new thread.
void CKormin::StopLink() {
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    std::lock_guard lock(m_threadLock);
    if (m_clockThread.joinable()) m_clockThread.join();
}

// Expects the code as Ask returns it, with file errors already shifted by OnAnswer. A code without
// a text of its own gets the general one.
const char* CKormin::ResultText(int code) {
    switch (code) {
    case 0: return "OK";
    case 10: return "Чек не найден";
    case 11: return "Комманда недопустима в текущем режиме";
    case 12: return "Недостаточно наличных в денежном ящике";
    case 13: return "Необходимо закрыть смену";
    case 14: return "Данные ФП неверные";
    case 15: return "Неверные данные в часах";
    case 16: return "Дата КСА меньше даты последней записи в ФП";
    case 17: return "Переполнение ФП";
    case 18: return "Недостаточно места в электронном журнале";
    case 19: return "Отрицательная сумма ПИ";
    case 20: return "Оплата с таким номером не запрограммирована";
    case 21: return "Оплата невозможна. Недостаточно наличных в денежном ящике для сдачи";
    case 22: return "Код не найден";
    case 23: return "Временный файл товаров не найден";
    case 24: return "Недопустимый номер секции";
    case 25: return "Секция не запрограммирована";
    case 26: return "Последняя операция не продажа";
    case 27: return "Недопустимая сумма скидки";
    case 28: return "Копия невозможна. Открыт чек";
    case 29: return "Нет чека для повтора";
    case 30: return "Копия уже выдана";
    case 31: return "Переполнение накапливающих регистров";
    case 32: return "Ошибка обмена с СКНО  - команда не выполнена";
    case 33: return "Ошибка обмена с СКНО – команда выполнена в кассе, но не завершена в СКНО";
    case 34: return "Не закончен обмен с СКНО в предыдущей операции";
    case 129: return "Нет свободного места";
    case 130: return "Нет свободного дескриптора";
    case 132: return "Файл уже существует";
    case 136: return "Файл не найден";
    case 144: return "Неверный номер блока";
    case 160: return "Ошибка аргументов или недопустимая операция с файлом";
    case 200: return "Нет бумаги";
    case 244: return "Нневерные параметры в команде";
    case 245: return "Операция не доступна для данной версии КСА";
    case 246: return "Ошибка выделения памяти";
    case 247: return "Хост неизвестен";
    case 248: return "Ошибка инициализации TCP сокета";
    case 249: return "Команда только для интерфейса Ethernet";
    case 250: return "Неверная длина ответа от КСА";
    case 251: return "Неопознанный пакет";
    case 252: return "Тайм-аут";
    case 253: return "Неизвестная команда";
    case 254: return "Оборудование занято";
    case 255: return "Ошибка связи с оборудованием";
    default: return "Неизвестная ошибка";
    }
}

// A datagram keeps its own bounds and needs no frame.
std::string CKormin::Encode(std::string_view message) const {
    if (Network()) return std::string(message);
    return EncodeFrame(message);
}

bool CKormin::SendRaw(std::string_view bytes) {
    if (bytes.empty()) return false;
    if (!Network()) return m_serial.Write(bytes.data(), bytes.size());
    return m_socket.SendTo(&m_peer, bytes.data(), bytes.size());
}

// Set on the socket as it is made, not when it is first used: nothing needs to remember which
// socket was prepared (one opened anew may take the old descriptor number), and no datagram is
// read from it before it is tied to the register.
void CKormin::OnUdpOpened(int fd) {
    // Datagrams go whole or not at all; a failure here only shows in the log.
    int value = IP_PMTUDISC_DO;
    if (::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof value) != 0) m_socket.ReportError(errno);
    // Registers that use one port number share it: bound to its own register, each socket gets
    // that register's datagrams only.
    if (m_peer.sin_addr.s_addr != 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&m_peer), sizeof m_peer) != 0)
        m_socket.ReportError(errno);
}

// ---- receiving --------------------------------------------------------------------------------

void CKormin::OnReceive(const char* data, size_t length) {
    // ClockThread reads this to tell a silent line from a register that gave no number.
    if (length) m_lineSpoke = true;
    // An unfinished frame stays in m_rx between calls, so it may arrive in pieces of any size. The
    // lock is let go around ControlByte, SendRaw and OnMessage: the handlers take it themselves,
    // and sending may block.
    std::unique_lock lock(m_lock);
    for (size_t i = 0; i < length; ++i) {
        const auto b = uint8_t(data[i]);
        // A frame that outgrows the buffer is dropped with the rest of this chunk; collecting
        // starts again at the next STX.
        if (m_rx.size() >= kBufferSize) {
            m_rx.clear();
            return;
        }
        lock.unlock();
        // Control bytes are looked for inside a frame too. A SYN leaves the collected part as it
        // is, while ENQ and ACK throw it away.
        const bool consumed = ControlByte(b);
        lock.lock();
        if (consumed) continue;
        // Outside a frame, anything before an STX is line noise.
        if (m_rx.empty() && b != kStx) continue;
        m_rx.push_back(char(b));
        if (b != kEtx) continue;
        // Taken out of the buffer before the lock is released, so the next frame starts empty. The
        // explicit clear is needed because a moved-from string may hold anything.
        const std::string f = std::move(m_rx);
        m_rx.clear();
        std::string message;
        if (!DecodeFrame(f, message)) {
            lock.unlock();
            // NAK asks for the frame again; what followed it in this chunk is dropped.
            SendRaw(std::string(1, char(kNak)));
            return;
        }
        lock.unlock();
        OnMessage(message);
        lock.lock();
    }
}

void CKormin::OnReceiveFrom(const sockaddr_in* sender, socklen_t, const char* data, size_t length) {
    // Checked even though the socket is normally connected to the register: a failed connect is
    // only logged, and strangers' datagrams could then arrive.
    if (!sender || sender->sin_addr.s_addr != m_peer.sin_addr.s_addr || sender->sin_port != m_peer.sin_port) return;
    if (length >= kBufferSize) {
        std::lock_guard lock(m_lock);
        m_rx.clear();
        return;
    }
    if (length == 0) return;
    m_lineSpoke = true;
    // A lone byte is tried as a control byte first and, if it is none, goes on as a message.
    if (length == 1 && ControlByte(uint8_t(data[0]))) return;
    OnMessage(std::string(data, length));
}

// Returns true when the byte is used up. It takes m_lock itself, so the caller must not hold it.
bool CKormin::ControlByte(uint8_t b) {
    if (b == kEnq || b == kAck || b == kSyn || b == kDc1) TalkHold().Spoke();
    std::unique_lock lock(m_lock);
    switch (b) {
    case kEnq:
        // With ENQ the register starts afresh: a half-received frame and our unacknowledged answer
        // are given up. A waiting command ends as kBusy, which makes Ask send it once more.
        m_rx.clear();
        m_noAnswerFrame.clear();
        m_lineFree = true;
        EndWaiting(kBusy);
        m_changed.notify_all();
        lock.unlock();
        SendRaw(std::string(1, char(kAck)));
        return true;
    case kAck:
        // ACK frees the line but leaves a waiting command alone, as its real answer is still to
        // come.
        m_rx.clear();
        m_noAnswerFrame.clear();
        m_lineFree = true;
        m_changed.notify_all();
        return true;
    case kNak: {
        // An unacknowledged answer of ours is repeated in preference to the command in progress,
        // because Ask holds commands back while such an answer is outstanding. With neither there
        // is nothing to repeat.
        std::string again = !m_noAnswerFrame.empty() ? m_noAnswerFrame : m_pending ? m_exchangeFrame : std::string();
        if (again.empty()) return false;
        m_rx.clear();
        lock.unlock();
        SendRaw(again);
        return true;
    }
    case kSyn:
        // No wake-up is needed: Ask looks at the count when its own wait runs out.
        ++m_syn;
        return true;
    case kDc1:
        EndWaiting(kBusy);
        return true;
    default:
        return false;
    }
}

void CKormin::OnMessage(const std::string& m) {
    if (m.empty()) return;
    const uint8_t cls = Byte(m, 0);
    if (cls == kClassReport || cls == kClassRequest || cls == kClassCommand || cls == kClassFiscal || cls == kClassFile)
        TalkHold().Spoke();
    // Reports held back earlier go ahead of this message. While the register's number is still
    // awaited this does nothing.
    TakeEarlyReports();
    switch (cls) {
    case kClassReport: OnReport(m); break;
    case kClassRequest: OnRequest(m); break;
    case kClassCommand:
    case kClassFiscal:
    case kClassFile: OnAnswer(m); break;
    default: {
        std::lock_guard lock(m_lock);
        EndWaiting(kUnknownPacket);
        break;
    }
    }
}

// Reads six BCD bytes of date and time, then the factory number in four bytes, low byte first. The
// caller vouches for 10 bytes from at on, and for 12 when hasKind is set. A shorter answer names
// neither kind nor firmware, and fixed values stand in for them.
CKormin::Said CKormin::SetIdentity(std::string_view d, size_t at, bool hasKind) {
    Clock c;
    c.day = Bcd(Byte(d, at));
    c.month = Bcd(Byte(d, at + 1));
    c.year = 2000 + Bcd(Byte(d, at + 2));
    c.hour = Bcd(Byte(d, at + 3));
    c.minute = Bcd(Byte(d, at + 4));
    c.second = Bcd(Byte(d, at + 5));
    const auto factory = uint32_t(Le(d, at + 6, 4));
    const std::string number = Format("%08u", factory);
    // Its receipt data wait until the number is on the conversation and what another register
    // left open is settled: none is stored under a number half taken.
    const auto stores = HoldStores();
    bool askedAgain = false;
    {
        std::lock_guard said(m_identityLock);
        // Its answer to being asked again: the register this device went on serving without a number.
        askedAgain = TalkHold().Heard() && FactoryNumber() == 0;
        // The register's one word on who it is: what is kept for it goes on from here.
        TalkHold().Answered(number);
        auto talk = Talk().Lock();
        talk->clock = c;
        talk->factory = factory;
        talk->deviceKind = hasKind ? Byte(d, at + 10) : 1;
        talk->firmware = hasKind ? Byte(d, at + 11) : 0x10;
    }
    // Called with m_identityLock released but the stores still held, so what is done here comes
    // before any waiting receipt data.
    RegisterHeard(number, askedAgain);
    return {factory, c};
}

void CKormin::NoIdentityGiven(bool anyoneThere) {
    FaultPoint("vm8117.nameless");   // a test has the number said here, before the look
    std::lock_guard said(m_identityLock);
    // Looked up under the lock SetIdentity uses: a number arriving in a report at this moment is
    // either seen here or comes after, and is not overwritten by "no number".
    if (IdentityKnown()) return;
    // Asked into a line silent since the device was made (an adapter away while its row is made
    // again): no register gave no number. Still awaited, whoever comes is asked before its
    // reports are taken, so that a register back with a receipt open goes on with it as itself.
    if (!anyoneThere) return;
    TalkHold().Answered({});
    NamelessHeard();
}

void CKormin::OnReport(const std::string& m) {
    // Acknowledged before it is examined, so a malformed report gets its ACK too.
    SendRaw(std::string(1, char(kAck)));
    {
        // A command caught waiting ends as busy and is sent again by Ask.
        std::lock_guard lock(m_lock);
        EndWaiting(kBusy);
    }
    if (m.size() < 2) return;
    const uint8_t type = Byte(m, 1);
    if (type == 1) {
        // Its sequence number is read against the conversation of the register that sent it.
        constexpr size_t kEarlyReports = 64;
        bool held = false;
        {
            std::lock_guard early(m_earlyLock);
            if (IdentityAwaited() && m_early.size() < kEarlyReports) {
                m_early.push_back(m);
                held = true;
            }
        }
        if (held) {
            // This question brings the number that lets the held reports go.
            StartClockThread();
            return;
        }
        TakeEarlyReports();
        TakeReport(m);
    } else if (type == 2) {
        // Class, type and one more byte stand before the ten bytes that SetIdentity needs.
        if (m.size() < 3 + 10) return;
        SetIdentity(m, 3, m.size() - 3 > 11);
        OnClock();
    }
}

// Takes the held reports in order of arrival, one by one, with m_earlyLock free while each is
// processed. With all set it does not wait for the register's number.
void CKormin::TakeEarlyReports(bool all) {
    if (!all && IdentityAwaited()) return;
    for (;;) {
        std::string m;
        {
            std::lock_guard early(m_earlyLock);
            if (m_early.empty()) return;
            m = std::move(m_early.front());
            m_early.pop_front();
        }
        TakeReport(m);
    }
}

void CKormin::TakeHeldReports() {
    // The register never answered this device: its number is not known to go with them.
    TakeEarlyReports(true);
}

void CKormin::TakeReport(const std::string& m) {
    if (m.size() < 4) return;
    const auto sequence = uint16_t(Le(m, 2, 2));
    {
        // The conversation's: the last report may have been taken by the device before this one,
        // and the register missed that ACK.
        auto talk = Talk().Lock();
        if (sequence == talk->lastSequence) return;  // a repeat of the last report
        talk->lastSequence = sequence;
    }
    if (m.size() - 4 < kShortRecord) return;
    const bool full = m.size() - 4 >= kFullRecord;
    // Bytes beyond the record are cut off, and a short record is filled with zeros to the full
    // length. OnReceiptData thus gets one size, and the flag tells it which kind came.
    std::string record = m.substr(4, full ? kFullRecord : kShortRecord);
    record.resize(kFullRecord, '\0');
    OnReceiptData(record, full);
}

void CKormin::OnRequest(const std::string& m) {
    {
        std::lock_guard lock(m_lock);
        // An interrupted command must not be repeated before the request has been answered.
        // Clearing m_lineFree under the same lock makes Ask wait for the ACK of our answer, or for
        // a refusal.
        if (EndWaiting(kBusy)) m_lineFree = false;
    }
    // What the register asks is answered from its conversation: the device asks who it is first.
    AskWhoAgain();
    if (m.size() < 2) return;
    const uint8_t type = Byte(m, 1);
    auto refuse = [&] {
        // No ACK follows a NAK, so the line is freed here for a command that waits.
        SendRaw(std::string(1, char(kNak)));
        std::lock_guard lock(m_lock);
        m_lineFree = true;
        m_changed.notify_all();
    };
    switch (type) {
    case 1:
    case 17: {
        // 13 bytes of code and 4 of quantity. They are placed in the 64-byte record where
        // GoodsBytes keeps them, two bytes further on in the answer because of its class and type.
        if (m.size() - 2 < 17) return refuse();
        std::string answer(66, '\0');
        answer[0] = 2;
        answer[1] = char(type);
        std::copy(m.begin() + 2, m.begin() + 15, answer.begin() + 2);
        std::copy(m.begin() + 15, m.begin() + 19, answer.begin() + 59);
        std::string record = answer.substr(2, 64);
        OnGoodsRequest(record, type == 17);
        // Whatever length the handler left, the answer keeps its 66 bytes.
        record.resize(64, '\0');
        std::copy(record.begin(), record.end(), answer.begin() + 2);
        SendNoAnswer(answer);
        return;
    }
    case 2: {
        if (m.size() < 3) return refuse();
        // The kind says what the client is looked up by: 1 the code at offset 0, 2 two four-byte
        // values at 53 and 57, 3 the 37 bytes of track at 61. Another kind reaches the handler
        // with an empty record.
        const uint8_t kind = Byte(m, 2);
        const size_t have = m.size() - 3;
        std::string record(128, '\0');
        if (kind == 1) {
            if (have < 13) return refuse();
            std::copy(m.begin() + 3, m.begin() + 16, record.begin());
        } else if (kind == 2) {
            if (have < 8) return refuse();
            std::copy(m.begin() + 3, m.begin() + 7, record.begin() + 53);
            std::copy(m.begin() + 7, m.begin() + 11, record.begin() + 57);
        } else if (kind == 3) {
            if (have < 37) return refuse();
            std::copy(m.begin() + 3, m.begin() + 40, record.begin() + 61);
        }
        OnClientRequest(kind, record);
        record.resize(128, '\0');
        SendNoAnswer(std::string("\x02\x02", 2) + record);
        return;
    }
    case 3: {
        std::string answer("\x02\x03", 2);
        // Too little data for a receipt record is answered with zero flags, without asking
        // OnInteractive.
        if (m.size() - 2 < kShortRecord) {
            answer.push_back('\0');
            SendNoAnswer(answer);
            return;
        }
        const bool full = m.size() - 2 >= kFullRecord;
        std::string record = m.substr(2, full ? kFullRecord : kShortRecord);
        record.resize(kFullRecord, '\0');
        std::string out(16, '\0');
        const uint8_t flags = OnInteractive(record, full, out);
        answer.push_back(char(flags));
        // Bit 0x04 announces the 16 extra bytes; without it the answer ends at the flags.
        if (flags & 0x04) {
            out.resize(16, '\0');
            answer += out;
        }
        SendNoAnswer(answer);
        return;
    }
    case 4: {
        // A two-byte number, four bytes of price and one of department; the last two go to offsets
        // 49 and 53 of the goods record.
        if (m.size() - 2 < 7) return refuse();
        std::string answer(66, '\0');
        answer[0] = 2;
        answer[1] = 4;
        std::copy(m.begin() + 4, m.begin() + 8, answer.begin() + 51);
        answer[55] = m[8];
        std::string record = answer.substr(2, 64);
        OnGoodsSearch(uint16_t(Le(m, 2, 2)), record);
        record.resize(64, '\0');
        std::copy(record.begin(), record.end(), answer.begin() + 2);
        SendNoAnswer(answer);
        return;
    }
    default:
        return;
    }
}

// Answer types the register gives to no command of ours: the command it got is unknown to it.
bool CKormin::UnknownAnswerType(uint8_t cls, uint8_t type) {
    switch (cls) {
    case kClassCommand: return type > 23 || type == 4;
    case kClassFiscal: return type > 20 || type == 11 || type == 14;
    default: return type < 1 || type > 4;
    }
}

void CKormin::OnAnswer(const std::string& m) {
    // Acknowledged first, even if the answer is then dropped as late or foreign.
    SendRaw(std::string(1, char(kAck)));
    if (m.size() < 3) {
        std::lock_guard lock(m_lock);
        // Too short to carry a result, so the class alone decides whether it belongs to the
        // waiting command.
        if (Byte(m, 0) == m_waitClass) EndWaiting(kBadLength);
        return;
    }
    const uint8_t cls = Byte(m, 0), type = Byte(m, 1);
    std::lock_guard lock(m_lock);
    if (!m_pending || m_answered || cls != m_waitClass) return;
    // Result 11 brings the status word along. It is kept before the type is compared, so it also
    // counts when the answer itself is dropped.
    if (cls == kClassFiscal && Byte(m, 2) == 11 && m.size() > 4) m_status = uint16_t(Le(m, 3, 2));
    // Such an answer never carries the command's own type, so it ends the wait at once.
    if (UnknownAnswerType(cls, type)) {
        EndWaiting(kUnknownCommand);
        return;
    }
    // Otherwise only the answer of the command that waits: a late one of an earlier command is dropped.
    if (type != m_waitType) return;
    int result = Byte(m, 2);
    const std::string_view data = std::string_view(m).substr(3);
    // Turns a success with too little data into kBadLength. The pointer leads to the caller's
    // string, which is still alive because Ask clears m_answer before it returns; it is null when
    // the caller wants no data.
    auto store = [&](size_t need, size_t take) {
        if (data.size() < need) {
            result = kBadLength;
        } else if (m_answer) {
            *m_answer = std::string(data.substr(0, take));
        }
    };
    if (cls == kClassCommand) {
        if (result == 0) {
            // Types 0 and 20 keep all their bytes, since ReadClock and ReadTotals tell the
            // variants of the answer apart by length.
            if (type == 0) store(10, data.size());
            else if (type == 9 || type == 10) store(2, 2);
            else if (type == 20) store(9, data.size());
            else if (type == 23) store(120, 120);
        }
    } else if (cls == kClassFiscal) {
        // The status word is taken with a failed result too; its absence is an error only after a
        // success.
        if (type == 16) {
            if (data.size() >= 2) m_status = uint16_t(Le(m, 3, 2));
            else if (result == 0) result = kBadLength;
        } else if ((type == 19 || type == 20) && result == 0) {
            store(4, 4);
        }
    } else {
        // File errors have their own numbering and are moved up by 0x80 to stay apart from the
        // others: 8 becomes 136, "file not found" in ResultText.
        if (result != 0) result = (result + 0x80) % 256;
        if (type == 2 && result == 0 && m_answer) *m_answer = std::string(data);
    }
    EndWaiting(result);
}

// The caller holds m_lock. The first result wins, and later ones change nothing. The return value
// tells whether a command was really waiting, which OnRequest needs to know.
bool CKormin::EndWaiting(int result) {
    if (!m_pending || m_answered) return false;
    m_result = result;
    m_answered = true;
    m_changed.notify_all();
    return true;
}

void CKormin::OnTimeout() {
    TakeEarlyReports();
    // Asked again at each idle tick until it gives its number; one that did not answer is served
    // meanwhile as a register without a past (a silent line, as nobody's: NoIdentityGiven).
    if (!IdentityKnown()) StartClockThread();
}

void CKormin::AskWhoAgain() {
    if (IdentityKnown()) return;
    // One that did not answer is asked again at the pace of the idle tick, while it talks too.
    using Steady = std::chrono::steady_clock;
    const Steady::time_point ended{Steady::duration(m_askEnded.load())};
    // While the number is still awaited the question goes out at once; otherwise a full tick must
    // have passed since the last one ended.
    if (!IdentityAwaited() && Steady::now() - ended < Timeout(kTickKey, 1000ms)) return;
    StartClockThread();
}

// m_threadLock covers the look at the thread and its making, so two callers cannot make two, and
// StopLink cannot join in between. Where both locks are needed it is taken before m_lock.
void CKormin::StartClockThread() {
    std::lock_guard lock(m_threadLock);
    {
        std::lock_guard state(m_lock);
        // Asked already, and not yet answered or given up.
        if (m_stopping || m_askWanted) return;
        m_askWanted = true;
    }
    m_changed.notify_all();
    if (m_clockThread.joinable()) return;
    // One thread for the device's life, made at the first question: a silent register is asked
    // at every idle tick, and a thread made for each would take memory of its own each time.
    try {
        m_clockThread = std::thread([this] { ClockThread(); });
    } catch (const std::system_error&) {
        {
            std::lock_guard state(m_lock);
            // With no thread to clear it, a flag left set would make each later call return at
            // once; now the next tick can try again.
            m_askWanted = false;
        }
        OnError("Ошибка создания потока на получение даты, времени и заводского номера");
    }
}

void CKormin::ClockThread() {
    std::unique_lock lock(m_lock);
    for (;;) {
        m_changed.wait(lock, [this] { return m_askWanted || m_stopping; });
        if (m_stopping) return;
        // Released for the question, because Ask takes m_lock itself.
        lock.unlock();
        RunGuarded("[ВМ 8117]", [this] {
            // No answer, or a malformed one: no identity (logged once by the shelf), when there
            // was a register on the line to ask: the line had spoken before, or it answered now.
            const bool spokeBefore = m_lineSpoke.load();
            if (const int r = ReadClock(); r != kOk)
                NoIdentityGiven(spokeBefore || (r != kTimedOut && r != kLinkError));
            OnClock();
            FaultPoint("vm8117.asked");   // a test sees the clock thread's question end
            m_askEnded = std::chrono::steady_clock::now().time_since_epoch().count();
        });
        lock.lock();
        // Cleared only when the question is over, so requests made meanwhile count as this one and
        // do not queue up another.
        m_askWanted = false;
    }
}

// ---- sending ----------------------------------------------------------------------------------

int CKormin::Exchange(std::string_view message, std::string* answer, long timeoutMs) {
    return m_answers.Keep(Ask(message, answer, timeoutMs), {kLinkError, kTimedOut}, {kWrongParameters});
}

// Sends a command and sleeps until its result is known. It must not run on the thread that
// delivers received data, or the answer could not come in while it waits.
int CKormin::Ask(std::string_view message, std::string* answer, long timeoutMs) {
    if (message.size() < 2) return kWrongParameters;
    const std::string frame = Encode(message);
    if (frame.empty()) return kWrongParameters;
    // The caller's timeout counts on the network only. On a serial line a long command lives on
    // the SYN bytes that prolong the wait.
    const auto unit = Network() ? (timeoutMs ? Ms(timeoutMs) : Timeout(kSocketKey, 4300ms))
                                : Timeout(kExchangeKey, 1100ms);
    // Held to the end, because there is one set of fields for the command in progress. It is taken
    // before m_lock.
    std::lock_guard one(m_exchangeLock);
    std::unique_lock lock(m_lock);
    m_exchangeFrame = frame;
    m_waitClass = uint8_t(message[0]);
    m_waitType = uint8_t(message[1]);
    int result = kLinkError;
    for (int round = 0; round < kMaxRounds; ++round) {
        if (!m_changed.wait_for(lock, 3 * unit, [&] { return m_lineFree || m_stopping; }) || m_stopping) {
            // The register never acknowledged the last answer: this command fails, and the link
            // stops waiting for that acknowledgement so that the next one can go.
            m_noAnswerFrame.clear();
            m_lineFree = true;
            result = kLinkError;
            break;
        }
        // All of this is set before sending, since the answer may arrive before SendRaw returns.
        // The loop below is then skipped, as m_answered is already true.
        m_result = 0;
        m_answered = false;
        m_pending = true;
        m_answer = answer;
        if (answer) answer->clear();
        lock.unlock();
        const bool sent = SendRaw(frame);
        lock.lock();
        if (!sent) {
            m_pending = false;
            m_answered = true;
            result = kLinkError;
            break;
        }
        m_syn = 0;
        int seen = 0;
        while (!m_answered) {
            // By default a serial wait lasts 1200 ms. One SYN in the first wait makes m_syn 1
            // against seen 0, so a second follows; if that stays silent the two are equal and the
            // command times out after 2400 ms.
            if (m_changed.wait_for(lock, unit + 100ms, [&] { return m_answered || m_stopping; })) {
                if (!m_answered) {  // stopping
                    m_result = kLinkError;
                    m_answered = true;
                }
                break;
            }
            // Each wait in which the register said it is busy buys another one.
            if (m_syn == seen || m_syn > kMaxSyn) {
                m_result = kTimedOut;
                m_answered = true;
                break;
            }
            seen = m_syn;
        }
        // From here on a late answer is dropped by OnAnswer and cannot be written into the
        // caller's string.
        m_pending = false;
        m_answer = nullptr;
        result = m_result;
        // Only an interrupted command is repeated; any other result is final. After the last round
        // kBusy itself is returned.
        if (result != kBusy) break;
    }
    // Repeated for the exits that leave the loop early, such as a failed send, where m_answer is
    // still set.
    m_pending = false;
    m_answer = nullptr;
    // A NAK after the command ended must not send it once more.
    m_exchangeFrame.clear();
    return result;
}

// The frame is stored before it is sent, so a quick NAK finds it and a quick ACK clears it. kOk
// means the bytes went out, not that the register acknowledged them.
int CKormin::SendNoAnswer(std::string_view message) {
    const std::string frame = Encode(message);
    {
        std::lock_guard lock(m_lock);
        m_noAnswerFrame = frame;
        m_lineFree = false;
    }
    return SendRaw(frame) ? kOk : kLinkError;
}

// False when the time runs out and also when the link is being stopped, even if the line is free.
bool CKormin::WaitLineFree(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] { return m_lineFree || m_stopping; }) && !m_stopping;
}

// Makes a following WaitLineFree wait for the register's next ACK or ENQ and not return on an
// earlier one.
void CKormin::ResetLineFree() {
    std::lock_guard lock(m_lock);
    m_lineFree = false;
}

// ---- commands ---------------------------------------------------------------------------------

int CKormin::ReadClock(uint32_t* factory, Clock* clock) {
    std::string data;
    // The length is given because the second byte is zero, where a plain C string would end.
    const int r = Exchange(std::string("\x03\x00", 2), &data);
    if (r != kOk) return r;
    if (data.size() < 10) return kBadLength;
    const Said said = SetIdentity(data, 0, data.size() > 11);
    // The register's number is known from here on.
    FaultPoint("vm8117.identity");
    if (factory) *factory = said.factory;
    if (clock) *clock = said.clock;
    return kOk;
}

// The register gets a field of fixed width: longer text is cut and shorter text padded with
// spaces.
std::string CKormin::LineMessage(bool secondKind, std::string_view text) const {
    std::string m(1, char(kClassCommand));
    m.push_back(secondKind ? 2 : 1);
    std::string line(text.substr(0, std::min<size_t>(text.size(), lineWidth)));
    line.resize(lineWidth, ' ');
    return m + line;
}

int CKormin::PrintLine(bool secondKind, std::string_view text) { return Exchange(LineMessage(secondKind, text)); }

std::string CKormin::TwoColumnsMessage(std::string_view left, std::string_view right) const {
    std::string m("\x03\x03", 2);
    for (std::string_view t : {left, right}) {
        std::string column(t.substr(0, std::min<size_t>(t.size(), columnWidth)));
        column.resize(columnWidth, ' ');
        m += column;
    }
    return m;
}

int CKormin::PrintTwoColumns(std::string_view left, std::string_view right) {
    return Exchange(TwoColumnsMessage(left, right));
}

std::string CKormin::EightMessage() { return std::string("\x03\x08", 2); }

int CKormin::CommandEight() { return Exchange(EightMessage()); }

int CKormin::ReadTotals(uint32_t& receiptNumber, uint32_t& cash) {
    // The firmware version decides where the receipt number lies. Zero means it is not known yet,
    // and reading the clock brings it.
    if (FirmwareVersion() == 0) {
        if (int r = ReadClock(); r != kOk) return r;
    }
    std::string data;
    if (int r = Exchange(std::string("\x03\x14", 2), &data); r != kOk) return r;
    // Both answer lengths are laid into one zeroed area, so the reads below stay inside it.
    // OnAnswer lets no success with fewer than nine bytes through, which the copies rely on. A
    // short answer has one byte of its last part used: with version 0x39 and data[8] = 0x2A the
    // receipt number is 42.
    std::string area(13, '\0');
    std::copy(data.begin(), data.begin() + 8, area.begin());
    if (data.size() > 10) {
        std::string rest = data.substr(8, 5);
        rest.resize(5, '\0');
        std::copy(rest.begin(), rest.end(), area.begin() + 8);
    } else {
        area[8] = data[8];
    }
    const uint8_t v = FirmwareVersion();
    // The number is at the front before version 0x39, at 8 for 0x39 and 0x40, and at 9 for the
    // rest. Cash is at 4 throughout.
    const size_t at = v < 0x39 ? 0 : (v == 0x39 || v == 0x40) ? 8 : 9;
    receiptNumber = uint32_t(Le(area, at, 4));
    cash = uint32_t(Le(area, 4, 4));
    return kOk;
}

// Without a clock the command goes out bare, with no time in it.
int CKormin::SetClock(const Clock* c) {
    std::string m("\x04\x00", 2);
    if (c) {
        // Plain binary values, not the BCD that SetIdentity reads. Adding 48 leaves the years
        // since 2000, as 2048 is a multiple of 256: 2024 + 48 = 2072, and 2072 % 256 = 24.
        for (int v : {c->day, c->month, (c->year + 48) % 256, c->hour, c->minute, c->second}) m.push_back(char(v));
        m.push_back('\0');
    }
    return Exchange(m);
}

int CKormin::PaymentMessage(uint8_t kind, uint32_t amount, std::string& m) {
    if (FirmwareVersion() == 0) {
        if (int r = ReadClock(); r != kOk) return r;
    }
    m.assign("\x04\x04", 2);
    m.push_back(char(kind));
    PutLe(m, amount, 4);
    // Firmware from 0x30 on gets one more byte, which is why the version has to be known before
    // the message is built.
    if (FirmwareVersion() >= 0x30) m.push_back('\0');
    return kOk;
}

int CKormin::SendPayment(uint8_t kind, uint32_t amount) {
    std::string m;
    if (int r = PaymentMessage(kind, amount, m); r != kOk) return r;
    return Exchange(m);
}

std::string CKormin::ZReportMessage() { return std::string("\x04\x0F", 2); }

// Five minutes unless set otherwise; Ask applies it on the network only.
long CKormin::ZReportWaitMs() { return long(Timeout(kZReportKey, 300000ms).count()); }

int CKormin::ZReport() { return Exchange(ZReportMessage(), nullptr, ZReportWaitMs()); }

int CKormin::AnnounceFile(uint8_t kind, uint16_t blocks) {
    std::string m("\x0A\x01", 2);
    m.push_back(char(kind));
    m.push_back('\0');
    // Low byte first: 300 blocks are sent as 2C 01.
    PutLe(m, blocks, 2);
    return Exchange(m, nullptr, long(Timeout(kFileKey, 20000ms).count()));
}

// The status word is not returned here: OnAnswer puts it into m_status.
int CKormin::ReadStatus() { return Exchange(std::string("\x04\x10", 2)); }

}  // namespace vm8117
