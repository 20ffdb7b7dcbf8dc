/*
 * Drives a serial link to a cash register: escaped, CRC-checked frames go both ways, and the
 * register's sales tape is turned into history calls. Received bytes are decoded on the port
 * thread (OnReceive, TakeByte, Split), but requests, tape commands and tape records take effect
 * only once OnFrameEnd has checked their frame. It hands them over through one-deep slots under
 * m_handLock and the CCeqlSignals flags. The request thread answers one request at a time, and the
 * tape thread walks stored records into the virtual hooks. Two registry bookmarks for each
 * register hold the progress. Where m_tapeLock and m_bookLock are both held, m_tapeLock comes
 * first.
 */
#include "server/registers/ceql/ceql.h"

#include <algorithm>
#include <cmath>

#include "common/fault_point.h"
#include "common/money.h"
#include "common/format.h"
#include "common/registry.h"
#include "common/text.h"
#include "common/thread_guard.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"

using namespace std::chrono_literals;
using devkit::Byte;

namespace ceql {

// One step of the CRC over the reflected CCITT polynomial, done with shifts instead of a table.
// With crc 0 and byte 1, d becomes 0x11, and 0x1100 ^ 0x0001 ^ 0x0088 gives 0x1189. The outer cast
// cuts what the shifts push above 16 bits.
uint16_t Crc16Update(uint16_t crc, uint8_t byte) {
    uint8_t d = byte ^ uint8_t(crc & 0xFF);
    d = uint8_t(d ^ (d << 4));
    return uint16_t(((uint16_t(d) << 8) | (crc >> 8)) ^ (d >> 4) ^ (uint16_t(d) << 3));
}

// The start value is a parameter so that a sum can go on from an earlier piece. BuildFrame passes
// 0 to begin a new chain with its trailer.
uint16_t Crc16(std::string_view bytes, uint16_t crc) {
    for (char c : bytes) crc = Crc16Update(crc, uint8_t(c));
    return crc;
}

// XON, XOFF and ESC must not appear raw in frame data: the first two are flow control on a serial
// line, and ESC opens a control sequence. The digits 1, 2 and 3 used here are the same ones
// OnReceive turns back, so both sides have to change together.
void PutEscaped(std::string& out, uint8_t byte) {
    switch (byte) {
    case kXon: out += "\x1B\x02"; break;
    case kXoff: out += "\x1B\x03"; break;
    case kEsc: out += "\x1B\x01"; break;
    default: out.push_back(char(byte));
    }
}

// `crc` goes in and out. On entry it holds what the previous frame's trailer left, and on return
// the sum of this frame's trailer, which the next frame continues. Frames must therefore reach the
// line in the order they were built. The reserve covers the worst case: two bytes for each data
// byte, two for ESC Q, four for an escaped CRC and five for the trailer.
std::string BuildFrame(std::string_view data, uint8_t tag, uint16_t& crc) {
    std::string out;
    out.reserve(data.size() * 2 + 12);
    for (char c : data) {
        PutEscaped(out, uint8_t(c));
        // The sum is taken over the plain byte, not its escaped form, as TakeByte does on the
        // receiving side after decoding.
        crc = Crc16Update(crc, uint8_t(c));
    }
    out += "\x1BQ";
    PutEscaped(out, uint8_t(crc & 0xFF));
    PutEscaped(out, uint8_t(crc >> 8));
    const char trailer[5] = {0x09, 0x07, char(tag), char(tag), 0x09};
    out.append(trailer, 5);
    crc = Crc16(std::string_view(trailer, 5), 0);
    return out;
}

// Control characters become spaces one for one, so the text keeps its length and cannot break the
// message it is put into. The replacement runs on the 1251 text, before the conversion to 866 for
// registers that do not take ANSI.
std::string DeviceText(std::string_view text, bool ansi) {
    std::string s = Upper1251(text);
    for (char& c : s)
        if (uint8_t(c) < 0x20 || c == 0x7F) c = ' ';
    return ansi ? s : Cp1251ToCp866(s);
}

// The result is exactly `width` bytes, which the messages rely on because they send the field's
// length ahead of it. When centring leaves an odd space it falls on the right: 7 characters in 16
// get 4 spaces before and 5 after.
std::string FieldText(std::string_view text, size_t width, bool centered) {
    text = CutTo(text, width);
    std::string out;
    if (centered) out.assign((width - text.size()) / 2, ' ');
    out += text;
    out.resize(width, ' ');
    return out;
}

// Results of the link itself and codes the register reports in a kMsgError message share one
// number range, because linkStatus holds either. A new link result must not take a number that is
// already a register code.
const char* ErrorText(int code) {
    switch (code) {
    case 0: return "OK";
    case 1: return "Не определена цена";
    case 2: return "Не определено количество";
    case 3: return "Не определен отдел";
    case 4: return "Не определена группа";
    case 10: return "Ошибка ожидания ответа от КСА";
    case 11: return "Ошибка контрольной суммы";
    case 12: return "Пропущен запрос";
    case 13: return "Ошибка при приема пакета данных";
    case 14: return "Ошибка получения значения закладки";
    case 15: return "Оборудование не отвечает";
    case 49: return "Пользователь уже зарегистрирован";
    case 50: return "Неверный пароль";
    case 51: return "Неверный номер таблицы";
    case 52: return "Доступ к таблице запрещен";
    case 53: return "Умолчание не найдено";
    case 54: return "Неверный индекс";
    case 55: return "Неверное поле";
    case 56: return "Переполнение таблицы";
    case 57: return "Неверная длина бинарных данных";
    case 58: return "Попытка изменить только для чтения поле";
    case 59: return "Неверное значение поля";
    case 60: return "Код товара существует";
    case 61: return "Товар имеет не пустой отчет";
    case 62: return "Запрос выключен";
    case 63: return "Неверная закладка";
    case 64: return "Ключ не найден";
    case 65: return "Процедура уже выполняется";
    case 66: return "Количество товара отрицательное";
    case 192: return "Ошибка в работе с NSMEP терминалом";
    case 193: return "Неверный номер налога";
    case 194: return "Неверный параметр процедуры";
    case 195: return "Режим фискального принтера не установлен";
    case 196: return "Изменен налог или название";
    case 197: return "Открыт документ";
    case 198: return "Пропущена оплата для окончания счета";
    case 204: return "Начаты операции выплат";
    case 206: return "Неверный тип кода товара";
    case 209: return "Открыт денежный ящик";
    case 210: return "Печать отчета прервана";
    case 211: return "Переход через дату или конец смены";
    case 212: return "Процент скидки по умолчанию не определен";
    case 213: return "Значение скидки по умолчанию не определено";
    case 214: return "Дневной отчет не очищен";
    case 215: return "Z1 отчет пустой";
    case 216: return "Отмена товара с недоступной скидкой (надбавкой)";
    case 217: return "В чеке нет продаж товара с заданным кодом";
    case 218: return "Нет записи для отмены";
    case 219: return "Отрицательная сумма по товару";
    case 220: return "Неверное значение процента";
    case 221: return "Нет продаж";
    case 222: return "Скидки (надбавки) выключены";
    case 223:
    case 224:
    case 225: return "Неверная сумма оплаты";
    case 226: return "Выполняется оплата чека";
    case 227: return "Товар продан";
    case 228: return "Группа не может быть изменена";
    case 229: return "Неверная группа";
    case 230: return "Отдел не может быть изменен";
    case 231: return "Неверный отдел";
    case 232: return "Цена умножить на количество равно нулю";
    case 233: return "Переполнение внутренней суммы";
    case 234: return "Дробное количество не разрешено";
    case 235: return "Неверное количество";
    case 236: return "Цена не может быть изменена";
    case 237: return "Неверная цена";
    case 238: return "Код товара не существует";
    case 239: return "Выпоняется внесение (выплата)";
    case 240: return "Не пустой чек";
    case 241: return "Не существует или выключен платеж";
    case 242: return "Переполнение значения поля";
    case 243: return "Отрицательная сумма Z1 отчета";
    case 244: return "Отрицательная сумма чека";
    case 245: return "Переполнение чека";
    case 246: return "Переполнение дневного отчета";
    case 247: return "Нет чека для копии";
    case 248: return "Оплата по чеку не закончена";
    case 249: return "Кассир не зарегистрирован";
    case 250: return "Неверный номер кассира";
    case 251: return "Нефискальный чек не открыт";
    case 252: return "Чек не открыт";
    case 253: return "Нефискальный чек уже открыт";
    case 254: return "Чек уже открыт";
    case 255: return "Переполнение контрольной ленты";
    default: return "Неивестная ошибка";
    }
}

}  // namespace ceql

using namespace ceql;

namespace {

constexpr const char* kBegin = "BeginBookmark";
constexpr const char* kSaved = "SavedBookmark";
constexpr uint8_t kTapeBlockTag = 0x19;
constexpr int kParseDepth = 4;   // cancellations inside cancellations, no deeper

// Reported when a record is looked up that TapeRecord does not give: its number is at or below the
// start of the held tape, or it was not read.
const char kOtherShift[] = "Ссылка на запись контрольной ленты другой смены";

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(char(b));
    return s;
}

// Codes travel as six bytes, low byte first. The mask drops whatever does not fit instead of
// letting it reach the next field.
void PutCode(std::string& out, uint64_t code) { devkit::PutLittleEndian(out, code & kMaxCode, 6); }

int32_t Int32At(const std::string& r, size_t pos) { return int32_t(uint32_t(devkit::ReadLittleEndian(r, pos, 4))); }
int Word(const std::string& r, size_t pos) { return int(devkit::ReadLittleEndian(r, pos, 2)); }
// Five bytes: an int32 and the sign byte above it (a 40-bit two's complement number).
int64_t Int40At(const std::string& r, size_t pos) {
    // Bit 39 is the sign, and it is copied into the upper 24 bits. The bytes FE FF FF FF FF read
    // as 0xFFFFFFFFFE and come out as -2, while 05 00 00 00 00 stays 5.
    uint64_t v = devkit::ReadLittleEndian(r, pos, 5);
    if (v & (1ULL << 39)) v |= ~((1ULL << 40) - 1);
    return int64_t(v);
}

// The signal message: a short beep-and-clear the register gives for a refused request.
const std::string kSignal = Bytes({0x00, 0x1F, 0x0E, 0x11, 0x04, 0xFF, 0x00, 0xF4, 0x01});
const std::string kSlipStart = Bytes({0x00, 0x21, 0x0E, 0x11, 0x00});

}  // namespace

// ---- signals ------------------------------------------------------------------------------------

void CCeqlSignals::Set(uint32_t bits) {
    {
        // Each raising of kLinkDown is counted, also when the flag is already up. A waiter can so
        // tell that the link was lost in between even if the flag was cleared again before it
        // looked.
        std::lock_guard lock(m_lock);
        m_bits |= bits;
        if (bits & kLinkDown) ++m_losses;
    }
    m_changed.notify_all();
}

void CCeqlSignals::Reset(uint32_t bits) {
    std::lock_guard lock(m_lock);
    m_bits &= ~bits;
}

// Given several bits, the answer is true only when all of them are set.
bool CCeqlSignals::IsSet(uint32_t bit) const {
    std::lock_guard lock(m_lock);
    return (m_bits & bit) == bit;
}

// Returns a single flag, the lowest of those set, or 0 when the time ran out or the device stops.
// With 0b1100 set it returns 0b0100, so the numeric order of the flags is their priority in the
// request thread. The flag is left set: whoever serves it has to reset it, otherwise the next wait
// returns at once with the same one.
uint32_t CCeqlSignals::WaitAny(uint32_t any, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    m_changed.wait_for(lock, limit, [&] { return (m_bits & (any | kStop)) != 0; });
    if (m_bits & kStop) return 0;
    uint32_t set = m_bits & any;
    return set & (~set + 1);
}

uint64_t CCeqlSignals::Losses() const {
    std::lock_guard lock(m_lock);
    return m_losses;
}

// `losses` is a count taken earlier with Losses(). Any loss since then makes the result false,
// even when the link is back and all the wanted flags are set, because those flags may belong to
// the new connection.
bool CCeqlSignals::WaitAll(uint32_t all, std::chrono::milliseconds limit, uint64_t losses) {
    std::unique_lock lock(m_lock);
    m_changed.wait_for(lock, limit, [&] { return (m_bits & kStop) || m_losses != losses || (m_bits & all) == all; });
    return !(m_bits & kStop) && m_losses == losses && (m_bits & all) == all;
}

// ---- the link -----------------------------------------------------------------------------------

CEQL::CEQL(CSerial& port, CWorkGate& requests, int netNumber, uint32_t linkPassword, CeqlWidths widths)
    : widths(widths), port(port), m_netNumber(netNumber), m_password(linkPassword), m_requests(requests) {
    // SendConfirmed waits for kSendReady before it sends, so the flag starts raised: the first
    // command has no earlier one that could have raised it.
    m_signals.Set(CCeqlSignals::kSendReady | CCeqlSignals::kTapeProcessed);
    m_signals.Reset(CCeqlSignals::kIdleReady);
}

// The last chance to join the threads. They call virtual hooks, and by the time this destructor
// runs the derived part is already gone, so a derived device has to call Stop in its own
// destructor. Calling it twice does no harm, since only joinable threads are joined.
CEQL::~CEQL() { Stop(); }

uint32_t CEQL::SilenceMs() { return uint32_t(Timeout("ceql.silence", 2000ms).count()); }

std::chrono::milliseconds CEQL::Step() const { return Timeout("ceql.wait", 1000ms); }

void CEQL::Start() {
    // A second call while the threads run does nothing. Assigning to a std::thread that is still
    // joinable would end the program.
    if (m_requestThread.joinable()) return;
    FaultPoint("device.threads");   // a test sees a device's own threads start
    m_requestThread = std::thread([this] { RequestThread(); });
    m_tapeThread = std::thread([this] { TapeThread(); });
}

void CEQL::Stop() {
    // m_stop is set before the flag is raised, so a thread woken by kStop already sees it. The
    // flag stays up, and later waits return at once. The request thread still writes a control
    // sequence as it leaves, so the port is needed until the joins are done.
    m_stop = true;
    m_signals.Set(CCeqlSignals::kStop);
    if (m_requestThread.joinable()) m_requestThread.join();
    if (m_tapeThread.joinable()) m_tapeThread.join();
}

// A failed write is counted, not returned. TellPayment compares the counter before and after to
// learn whether its messages went out.
void CEQL::Write(std::string_view bytes) {
    std::lock_guard lock(m_txLock);
    if (!port.Write(bytes.data(), bytes.size())) ++m_writeFailures;
}

void CEQL::Control(char letter) {
    const char seq[2] = {char(kEsc), letter};
    Write(std::string_view(seq, 2));
}

// The lock covers both building and writing. If another thread sent a frame in between, the two
// would go out in a different order than their chained CRCs were computed, and the CRC check would
// fail.
void CEQL::SendFrame(std::string_view data, uint8_t tag) {
    std::lock_guard lock(m_txLock);
    std::string frame = BuildFrame(data, tag, m_txCrc);
    // Cleared before the write, not after it: the register may answer with an error at once, and
    // the port thread's result would otherwise be wiped.
    linkStatus = 0;
    if (!port.Write(frame.data(), frame.size())) ++m_writeFailures;
}

// ---- receiving ----------------------------------------------------------------------------------

void CEQL::OnReceive(const char* data, size_t length) {
    // The decoder's state lives in members, so a sequence cut between two reads goes on with the
    // next call. ESC at the end of one chunk and 0x02 at the start of the next still give one XON
    // data byte.
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = uint8_t(data[i]);
        if (m_escape) {
            m_escape = false;
            if (b == 0x01) TakeByte(kEsc);
            else if (b == 0x02) TakeByte(kXon);
            else if (b == 0x03) TakeByte(kXoff);
            else {
                // A control letter; an unknown one drops its sequence, the data before stays.
                m_control.clear();
                m_letter = (b == 'a' || b == 'b' || b == 'Q') ? char(b) : 0;
                // The first known control letter after a loss marks the link alive. The exchange
                // makes the reset of kLinkDown happen on that change alone, not with each letter
                // that follows.
                if (m_letter && !linkAlive.exchange(true)) m_signals.Reset(CCeqlSignals::kLinkDown);
            }
            continue;
        }
        if (b == kEsc) {
            m_escape = true;
            continue;
        }
        TakeByte(b);
    }
}

// Escapes are already resolved here. While a control letter is open the byte is one of its
// parameters and stays out of the frame's buffer and CRC. Otherwise it is data: it is summed, and
// Split is tried after each byte, so a message is cut off as soon as its last byte arrives.
void CEQL::TakeByte(uint8_t value) {
    if (m_letter) {
        m_control.push_back(char(value));
        TakeControl();
        return;
    }
    // Once a frame is known to be broken, nothing more of it is acted on.
    if (m_frameBad) return;
    if (m_rx.size() >= kReceiveSize) {
        // Overrun: what is held cannot be a message of this link; the frame is lost.
        m_rx.clear();
        m_frameBad = true;
        return;
    }
    m_rx.push_back(char(value));
    m_rxCrc = Crc16Update(m_rxCrc, value);
    Split();
}

void CEQL::TakeControl() {
    // ESC Q carries the two CRC bytes, ESC b eight bytes of which the first four are the
    // register's number, and ESC a one status byte. The letter is cleared before the handler runs,
    // so the next byte counts as data again.
    const size_t need = m_letter == 'Q' ? 2 : m_letter == 'b' ? 8 : 1;
    if (m_control.size() < need) return;
    const char letter = m_letter;
    m_letter = 0;
    if (letter == 'Q') {
        OnFrameEnd(uint16_t(devkit::ReadLittleEndian(m_control, 0, 2)));
    } else if (letter == 'b') {
        const int number = int32_t(uint32_t(devkit::ReadLittleEndian(m_control, 0, 4)));
        // The tape held and the record it reached are the register's that sent them: another one
        // reads its own from its bookmarks.
        if (number != 0 && number != m_tapeOf) {
            // m_tapeOf outlives a loss of the link, which sets registerNumber to 0. The same
            // register coming back therefore goes on with the tape already held, and only a
            // different non-zero number drops it. The tape goes before the new number is
            // published.
            ForgetTape();
            m_tapeOf = number;
        }
        registerNumber = number;
        Identified(number);
        Split();
    } else {
        OnStatus(Byte(m_control, 0));
    }
    m_control.clear();
}

void CEQL::OnFrameEnd(uint16_t crc) {
    const bool good = crc == m_rxCrc && !m_frameBad;
    // The next frame's sum starts here, so the bytes that follow this check value already count
    // into it, just as BuildFrame chains its trailer into the frame after.
    m_rxCrc = 0;
    m_frameBad = false;
    std::vector<std::pair<std::string, bool>> records;
    records.swap(m_frameRecords);
    const bool blockDone = m_frameBlockDone;
    m_frameBlockDone = false;
    if (!good) {
        // Nothing of a damaged frame is acted on: its request, tape command and tape records are
        // dropped, and the register sends them again.
        m_rx.clear();
        m_blockActive = false;
        m_frameRequest.clear();
        m_frameTapeCommand.clear();
        Report(ceql::ErrorText(kBadCrc));
        m_signals.Set(CCeqlSignals::kFrameDone);
        return;
    }
    Spoke();
    // A message does not run on into the next frame; only a block's records do.
    if (!m_blockActive) m_rx.clear();
    // Records are stored before kTapeBlockDone is raised, so the tape thread finds them when it
    // wakes.
    for (const auto& [record, last] : records) StoreTapeRecord(record, last);
    if (blockDone) m_signals.Set(CCeqlSignals::kTapeBlockDone);
    bool handed = false;
    {
        // A request that comes while another is answered waits for its turn instead of being
        // lost. The signal changes with what it hands over, under the same lock: the request
        // thread, clearing the signal of what it has done, never clears one that came meanwhile.
        std::lock_guard lock(m_handLock);
        bool request = false, tape = false;
        handed = !m_frameRequest.empty() || !m_frameTapeCommand.empty();
        if (!m_frameRequest.empty()) {
            if (m_request.empty()) {
                m_request.swap(m_frameRequest);
                request = true;
            } else {
                // There is one waiting place. A further request that arrives before it is used
                // replaces the one that waits, so the newest is served.
                m_nextRequest.swap(m_frameRequest);
            }
        }
        // A tape command is dropped when the same frame starts a request, or when an earlier
        // command is still in its slot. RunTapeCommand empties the slot only after its work is
        // done.
        if (!request && !m_frameTapeCommand.empty() && m_tapeCommand.empty()) {
            m_tapeCommand.swap(m_frameTapeCommand);
            tape = true;
        }
        m_frameRequest.clear();
        m_frameTapeCommand.clear();
        if (request) {
            m_signals.Reset(CCeqlSignals::kRequestClosed);
            m_signals.Set(CCeqlSignals::kRequestReady);
        } else if (tape) {
            m_signals.Reset(CCeqlSignals::kTapeAck);
            m_signals.Set(CCeqlSignals::kTapeCommandReady);
        }
    }
    if (handed) FaultPoint("ceql.handed");   // a test counts the requests and tape commands taken
    m_signals.Set(CCeqlSignals::kFrameDone);
}

void CEQL::OnStatus(uint8_t s) {
    // While the register's number is unknown its status decides how to begin again. 0x80 lacks the
    // 0x20 bit, so the link is reset and two control sequences go out. 0xA0 has it and is answered
    // with ESC R. Another value with that bit, such as 0xB0, falls through to the greeting below.
    if (registerNumber == 0) {
        if (!(s & 0x20)) {
            ResetLink(true);
            // The literals are split on purpose: B and C are hex digits, and "\x1BB" written in
            // one piece would be read as a single escape.
            Write("\x1B" "B" "\x1B" "C");
            return;
        }
        if (s == 0xA0) {
            ResetLink(true);
            Control('R');
            return;
        }
    }
    if (s & 0x20) {
        m_blockActive = false;
        m_signals.Reset(CCeqlSignals::kIdleReady);
        m_signals.Set(CCeqlSignals::kHelloWanted);
        FaultPoint("ceql.hello_wanted");   // a test counts the register's asks for the hello
        return;
    }
    // The flag follows the latest status, so it is lowered again by anything but 0x80. Attention
    // waits for it before a frame goes out.
    if (s == 0x80)
        m_signals.Set(CCeqlSignals::kStatusReady);
    else
        m_signals.Reset(CCeqlSignals::kStatusReady);
    bool requestWaiting = false;
    {
        std::lock_guard lock(m_handLock);
        requestWaiting = !m_request.empty();
    }
    // The status points to a request, yet none is in the slot. kErrorPending wakes the request
    // thread, which then runs AnswerRequest without a request, and that releases the register.
    if (s == 0x90 && !requestWaiting) {
        linkStatus = kMissedRequest;
        m_signals.Set(CCeqlSignals::kErrorPending);
    }
    // This comes after the test above and overrides its result: for 0x91 with no request held,
    // linkStatus ends as kBadPacket.
    if (s & 0x0F) {
        linkStatus = kBadPacket;
        m_signals.Set(CCeqlSignals::kErrorPending);
    }
    if (s & 0x40) m_signals.Reset(CCeqlSignals::kFrameDone);
    Split();
}

// Takes at most one message from the front of the buffer. The type byte gives the length, directly
// or through a length byte. A request whose third byte is 14 is complete at 3 + 14 = 17 bytes, and
// until that third byte is in, `need` stays 3 and the call just returns.
void CEQL::Split() {
    if (m_rx.empty()) return;
    const uint8_t type = Byte(m_rx, 0);
    if (m_blockActive && type != kMsgBlock) m_blockActive = false;
    size_t need = 0;
    switch (type) {
    case kMsgNone: need = 3; break;
    case kMsgAck: need = 3; break;
    case kMsgBlock:
        // Block data without an accepted header has no known record length, so it leaves `need` at
        // 0 and the frame is given up below.
        if (!m_blockActive) break;
        if (SplitBlock()) return;
        return;
    case kMsgRequest:
    case kMsgTapeCommand: need = m_rx.size() >= 3 ? 3 + Byte(m_rx, 2) : 3; break;
    case kMsgRequestClosed:
    case kMsgRequestCancelled:
    case kMsgBadLength: need = 1; break;
    case kMsgSkip07: need = m_rx.size() >= 2 ? 2 + Byte(m_rx, 1) : 2; break;
    case kMsgBlockHeader: need = 5; break;
    case kMsgIdent: need = 6; break;
    case kMsgSkip13: need = m_rx.size() >= 3 ? 3 + Byte(m_rx, 1) + Byte(m_rx, 2) : 3; break;
    case kMsgError: need = 2; break;
    default: break;
    }
    if (need == 0) {
        // Not a message of this link: the buffer goes, and so does the frame.
        m_rx.clear();
        m_frameBad = true;
        return;
    }
    if (m_rx.size() < need) return;
    const std::string m = m_rx.substr(0, need);
    m_rx.erase(0, need);
    switch (type) {
    case kMsgAck:
        // The result of a confirmed send is what the register said up to its acknowledgement,
        // not what the tape walk sets later.
        if (Byte(m, 1) == kTagConfirmed) {
            m_ackStatus = linkStatus.load();
            m_signals.Set(CCeqlSignals::kWriteAck);
        }
        if (Byte(m, 1) == kTagTape) m_signals.Set(CCeqlSignals::kTapeAck);
        break;
    case kMsgRequest:
        // A request longer than kRequestSize is ignored without spoiling the frame, so the other
        // messages in it still count. A second request in the same frame replaces the first.
        if (m.size() <= kRequestSize) m_frameRequest = m;
        break;
    case kMsgTapeCommand:
        if (m.size() <= kTapeCommandSize) m_frameTapeCommand = m;
        break;
    case kMsgRequestClosed: m_signals.Set(CCeqlSignals::kRequestClosed); break;
    case kMsgRequestCancelled:
        if (linkStatus != 0) {
            ShowOnDisplay(Format("ОШИБКА %03u", unsigned(linkStatus.load())), "ЗАПРОС ОТМЕНЕН");
            Signal();
        }
        m_signals.Set(CCeqlSignals::kRequestClosed);
        break;
    case kMsgBlockHeader:
        m_recLength = Byte(m, 1);
        m_recExtra = Byte(m, 2);
        m_recPerBlock = Byte(m, 3);
        m_trailerPairs = Byte(m, 4);
        // The operation code of a tape record is its byte 3, so a record shorter than four bytes
        // could not be told apart. With zero records a block would have no slot to fill.
        if (m_recLength < 4 || m_recPerBlock == 0) {
            m_frameBad = true;
            break;
        }
        m_recDue = m_recPerBlock;
        m_block.assign(m_recPerBlock, std::string());
        m_blockActive = true;
        break;
    case kMsgIdent:
        // Sixteen-byte records carry a four-byte receipt number, which moves the time and date in
        // ParseTapeRecord. The goods answer in OnRegisterRequest also gains a group byte. For
        // example, 0x12 has the low half 2 and switches this on.
        if ((Byte(m, 1) & 0x0F) == 2) m_recordSize = 16;
        m_signals.Set(CCeqlSignals::kIdleReady);
        break;
    case kMsgError:
        linkStatus = Byte(m, 1);
        // The register does not know the record the reading was to start after, so the bookmarks
        // go back and the tape is read afresh.
        if (Byte(m, 1) == kBadBookmark) ResetBookmarksAfterError();
        break;
    case kMsgBadLength:
        linkStatus = kBadLength;
        m_signals.Set(CCeqlSignals::kErrorPending);
        break;
    default: break;
    }
}

// A record or the end of a block; true when the buffer was used.
bool CEQL::SplitBlock() {
    // Each record takes the type byte, m_recLength bytes that are kept and m_recExtra bytes that
    // are dropped. With length 16 and extra 2 that makes 19 bytes in the buffer. The slot counts
    // up as m_recDue counts down: of four records, due 4 fills slot 0 and due 1 fills slot 3.
    if (m_recDue > 0) {
        const size_t need = 1 + size_t(m_recLength) + m_recExtra;
        if (m_rx.size() < need) return false;
        m_block[m_recPerBlock - m_recDue] = m_rx.substr(1, m_recLength);
        // The type byte is sent once for a whole block, so it is put back for the next record.
        // Without it Split would take that record's first byte for a message type.
        m_rx.assign(1, char(kMsgBlock));
        --m_recDue;
        return true;
    }
    // After the records come the trailer pairs, which are skipped, and one closing byte. Its low
    // seven bits say how many records are valid and 0x80 marks the end of the reading. 0x83 means
    // three valid records, the third being the last of the tape. A plain 0x80 brings none and
    // still wakes the walk.
    const size_t need = 2 + 2 * size_t(m_trailerPairs);
    if (m_rx.size() < need) return false;
    const uint8_t c = Byte(m_rx, m_rx.size() - 1);
    m_rx.clear();
    // Capped at the size of the block, so a larger count cannot read past m_block.
    const size_t valid = std::min<size_t>(c & 0x7F, m_recPerBlock);
    // Blocks that were not asked for with a tape request are still taken apart, to keep in step
    // with the stream, but their records are not kept. TapeStart sets the tag and the end of the
    // reading clears it.
    if (m_blockTag == kTapeBlockTag)
        for (size_t i = 0; i < valid; ++i) m_frameRecords.emplace_back(m_block[i], (c & 0x80) && i + 1 == valid);
    if (c & 0x80) {
        if (m_blockTag == kTapeBlockTag) m_frameBlockDone = true;
        m_blockActive = false;
        m_blockTag = 0;
        m_block.clear();
    } else {
        m_recDue = m_recPerBlock;
    }
    return true;
}

// The decoder's own state, held without a lock because it belongs to the port thread. It is kept
// out of LinkDown, which OnError runs by itself.
void CEQL::ClearReceive() {
    m_rx.clear();
    m_rxCrc = 0;
    m_escape = false;
    m_letter = 0;
    m_control.clear();
    m_frameBad = false;
    m_frameRecords.clear();
    m_frameBlockDone = false;
    m_frameRequest.clear();
    m_frameTapeCommand.clear();
}

// Puts the link back to where no register is known. With registerNumber at 0 bookmarks read as -1,
// so no tape is requested until the register has identified itself. linkAlive falls before
// kLinkDown is raised, the order LinkLost depends on, and the flags that wake waiting threads come
// last, when the slots are already empty.
void CEQL::LinkDown() {
    linkStatus = kNoAnswer;
    linkAlive = false;
    m_blockActive = false;
    m_signals.Reset(CCeqlSignals::kDispatch | CCeqlSignals::kResendWanted | CCeqlSignals::kTapeBlockDone);
    m_signals.Set(CCeqlSignals::kSendReady);
    m_signals.Reset(CCeqlSignals::kIdleReady);
    registerNumber = 0;
    {
        std::lock_guard lock(m_handLock);
        m_request.clear();
        m_nextRequest.clear();
        m_tapeCommand.clear();
    }
    // Wakes the exchange in hand, which ends.
    m_signals.Set(CCeqlSignals::kTapeProcessed | CCeqlSignals::kLinkDown);
}

// The XON lets a register that was held by an earlier XOFF send again.
void CEQL::ResetLink(bool xon) {
    LinkDown();
    ClearReceive();
    if (xon) Write(std::string_view("\x11", 1));
}

void CEQL::OnTimeout() { ResetLink(true); }

void CEQL::OnError(const char* text) {
    // What the port thread holds of a frame goes with its next status: the register, which no
    // longer counts as known, identifies itself again.
    LinkDown();
    Log(text);
}

// ---- request thread -----------------------------------------------------------------------------

void CEQL::RequestThread() {
    while (!m_stop) {
        // Zero means that a step passed without work. No branch below matches then, and the loop
        // only looks at the stop flag and the gate again.
        const uint32_t which = m_signals.WaitAny(CCeqlSignals::kDispatch, Step());
        if (m_stop) break;
        // The request is answered whole, also when the device ends meanwhile. One that comes while
        // the device ends is answered as refused without waiting (the register asks the device
        // made next again); once it has ended, nothing more goes to the register.
        CWorkGate::Pass inHand = m_requests.TryEnter();
        if (!inHand && m_requests.Closed()) {
            // The device has ended: its port closes now.
            while (!m_stop) m_signals.WaitAny(CCeqlSignals::kStop, Step());
            break;
        }
        // What one request throws ends that request, not the link: it is dropped unanswered.
        const bool done = RunGuarded("[CEQL]", [&] {
            if (!inHand)
                Refuse(which);
            else if (which == CCeqlSignals::kHelloWanted)
                Hello();
            else if (which == CCeqlSignals::kErrorPending || which == CCeqlSignals::kRequestReady)
                AnswerRequest(m_signals.IsSet(CCeqlSignals::kRequestReady));
            else if (which == CCeqlSignals::kTapeCommandReady)
                RunTapeCommand();
        });
        if (!done) {
            std::lock_guard lock(m_handLock);
            // Without emptying the slots and lowering the flag the loop would take the same
            // request up again and throw again. A request waiting behind it goes too.
            m_request.clear();
            m_nextRequest.clear();
            m_tapeCommand.clear();
            m_signals.Reset(which);
        }
    }
    Control('C');
}

void CEQL::Refuse(uint32_t which) {
    if (which == CCeqlSignals::kRequestReady || which == CCeqlSignals::kErrorPending) {
        AnswerRequest(m_signals.IsSet(CCeqlSignals::kRequestReady), true);
        return;
    }
    // A greeting or a tape command of the register is the device made next's to serve.
    std::lock_guard lock(m_handLock);
    // The slot has to be emptied along with the flag. OnFrameEnd takes a new tape command only
    // into an empty slot.
    if (which == CCeqlSignals::kTapeCommandReady) m_tapeCommand.clear();
    m_signals.Reset(which);
}

// Whether the link went down; a wake-up left from an earlier loss is cleared.
bool CEQL::LinkLost() {
    if (!linkAlive) return true;
    m_signals.Reset(CCeqlSignals::kLinkDown);
    // A loss in between set the flag before the signal: it is seen now, or its signal wakes the
    // next wait.
    return !linkAlive;
}

// Repeats the attention until the register answers with status 0x80; false when stopping or
// when the register fell silent or its line failed meanwhile (the link is down).
bool CEQL::Attention(char letter) {
    for (;;) {
        if (m_stop || LinkLost()) return false;
        // Lowered before the letter goes out, so that an 0x80 from an earlier exchange is not
        // taken for the answer to this one. There is no limit on the repeats: they end with the
        // answer, the stop or the loss of the link.
        m_signals.Reset(CCeqlSignals::kStatusReady);
        Control(letter);
        if (m_signals.WaitAny(CCeqlSignals::kStatusReady | CCeqlSignals::kLinkDown, Step()) ==
            CCeqlSignals::kStatusReady)
            return true;
    }
}

void CEQL::Hello() {
    if (!Attention('A')) return;
    std::string hello(1, '\x01');
    devkit::PutLittleEndian(hello, uint64_t(m_netNumber), 2);
    devkit::PutLittleEndian(hello, m_password, 4);
    {
        std::lock_guard lock(m_txLock);
        // The CRC chain begins again after an attention: the trailer of the frame sent before does
        // not count into this one. The lock has its own scope because SendFrame takes it again.
        m_txCrc = 0;
    }
    // Cleared before the hello goes: the register may ask for it again as soon as it has it (it
    // started anew), and that ask is for another hello.
    m_signals.Reset(CCeqlSignals::kHelloWanted);
    SendFrame(hello, kTagHello);
    FaultPoint("ceql.greeted");   // a test has the register ask for the hello again right after it
}

void CEQL::AnswerRequest(bool request, bool refuse) {
    if (!Attention('B')) return;
    {
        std::lock_guard lock(m_txLock);
        m_txCrc = 0;
    }
    m_signals.Reset(CCeqlSignals::kErrorPending);
    // An attention breaks into whatever was under way. A confirmed command still without its
    // acknowledgement is treated as lost: kResendWanted tells SendConfirmed to send it again, and
    // kWriteAck wakes it to see that. A tape request is only released, not repeated.
    if (!m_signals.IsSet(CCeqlSignals::kWriteAck)) m_signals.Set(CCeqlSignals::kResendWanted | CCeqlSignals::kWriteAck);
    if (!m_signals.IsSet(CCeqlSignals::kTapeAck)) m_signals.Set(CCeqlSignals::kTapeAck);
    if (request && m_signals.IsSet(CCeqlSignals::kRequestReady)) {
        std::string r;
        {
            std::lock_guard lock(m_handLock);
            // Copied, not moved: the slot stays full while the request is answered, which is how
            // OnFrameEnd knows to put the next one into m_nextRequest.
            r = m_request;
        }
        linkStatus = 0;
        CeqlPayment payment;
        if (!refuse)
            DispatchRequest(r);
        else if (r.size() >= 3 && !(r[1] == '0' && ReadPayment(r, payment) && TellKeptWhileEnding(payment)))
            AnswerEnd(r[1], false);
        {
            std::lock_guard lock(m_handLock);
            // The waiting request moves up under the lock OnFrameEnd uses. If there is one,
            // kRequestReady stays raised and the request thread serves it in its next round. If
            // there is none, the flag falls together with the emptied slot.
            m_request.swap(m_nextRequest);
            m_nextRequest.clear();
            if (!m_request.empty())
                m_signals.Reset(CCeqlSignals::kRequestClosed);
            else
                m_signals.Reset(CCeqlSignals::kRequestReady);
        }
        FaultPoint("ceql.answered");   // a test has the register ask again right after the answer
        return;
    }
    // Nothing to answer: the thread was woken by a link error alone. Waits for the end of the
    // request or the frame are released, and a register that has not sent its identification since
    // the last reset is greeted again.
    m_signals.Set(CCeqlSignals::kRequestClosed | CCeqlSignals::kFrameDone);
    if (!m_signals.IsSet(CCeqlSignals::kIdleReady)) m_signals.Set(CCeqlSignals::kHelloWanted);
}

void CEQL::RunTapeCommand() {
    std::string c;
    {
        std::lock_guard lock(m_handLock);
        c = m_tapeCommand;
    }
    const char letter = c.size() >= 2 ? c[1] : 0;
    if (letter == '2') {
        RequestTape();
    } else if (letter == '4') {
        RequestTape();
        bool reset = false;
        {
            std::lock_guard lock(m_bookLock);
            // With fewer than two records saved since the shift's start, both bookmarks go back to
            // 0 and the tape is read from its beginning. Begin 40 and saved 41 are reset, begin 40
            // and saved 45 stay. ForgetTape waits until m_bookLock is released, because it takes
            // m_tapeLock, which comes first wherever both are held.
            reset = ReadBookmark(kSaved) - ReadBookmark(kBegin) < 2;
            if (reset) {
                WriteBookmark(kBegin, 0);
                WriteBookmark(kSaved, 0);
            }
        }
        if (reset) ForgetTape();
    } else if (letter == '5') {
        PrintSlip();
        RequestTape();
    }
    {
        std::lock_guard lock(m_handLock);
        m_tapeCommand.clear();
        m_signals.Reset(CCeqlSignals::kTapeCommandReady);
    }
    FaultPoint("ceql.tape_done");   // a test has the register send its next tape command right away
}

// The second byte names the request. '1' succeeds when the tape is read and in the history, while
// '7' and '8' are answered as refused. Requests shorter than three bytes and unknown letters get
// no answer.
void CEQL::DispatchRequest(const std::string& r) {
    if (r.size() < 3) return;
    switch (r[1]) {
    case '/': OnRegisterRequest(r); break;
    case '0': OnPaymentRequest(r); break;
    case '1': AnswerEnd('1', ReadTapeForRequest()); break;
    case '3': {
        bool ok = ReadTapeForRequest();
        std::lock_guard lock(m_bookLock);
        // The bookmarks are equal when the last record saved is the Z report itself. With the
        // report at 120, begin and saved are both 120 and the answer is yes. One more record saved
        // after it makes saved 121 and the answer no.
        AnswerEnd('3', ok && ReadBookmark(kBegin) == ReadBookmark(kSaved));
        break;
    }
    case '7': AnswerEnd('7', false); break;
    case '8': AnswerEnd('8', false); break;
    default: break;
    }
}

// Closes the exchange for the request named by `letter`. The flag tells whether the request was
// served.
void CEQL::AnswerEnd(char letter, bool ok) { SendFrame(Bytes({0x06, letter, ok ? 1 : 0}), kTagAnswer); }

void CEQL::Signal() { SendFrame(kSignal, kTagAnswer); }

void CEQL::OnRegisterRequest(const std::string& r) {
    // code (4 + 2), price (4), quantity (4) after the three header bytes
    if (r.size() < 3 + 14) {
        AnswerEnd('/', false);
        return;
    }
    const uint64_t code = devkit::ReadLittleEndian(r, 3, 6);
    const int32_t price = Int32At(r, 9);
    const int32_t quantity = Int32At(r, 13);
    CeqlAnswer answer;
    double discount = 0;
    int result;
    // A code below 16 with a price is a sale on a department without any goods, and no lookup is
    // made. Code 5 with price 1250 is answered as department 5 at 1250. The reserved code sent
    // back with it is turned into 0 by ParseSale when the sale returns on the tape.
    if (code < 16 && price != 0) {
        answer.code = kClientCodeFollows;
        answer.department = uint8_t(code);
        answer.name = "НАЛИЧНЫЕ";
        answer.price = price;
        answer.quantity = quantity;
        result = kLookupGoods;
    } else {
        result = FindPlu(code, quantity, answer, discount);
    }
    const bool longRecords = m_recordSize == 16;
    switch (result) {
    case kLookupGoods: {
        // The fixed fields add up to 17: code 6, price 4, quantity 4, department, a constant byte
        // and tax group. A 20-byte name gives a length of 37, or 38 with the group byte that long
        // records add. A new field has to be counted here as well.
        const size_t length = 17 + widths.name + (longRecords ? 1 : 0);
        std::string m = Bytes({0x00, 0x4F, 0x0E, 0x11});
        m.push_back(char(length));
        PutCode(m, answer.code);
        devkit::PutLittleEndian(m, uint32_t(answer.price), 4);
        devkit::PutLittleEndian(m, uint32_t(answer.quantity), 4);
        m.push_back(char(answer.department));
        m.push_back('\x01');
        m.push_back(char(answer.taxGroup));
        if (longRecords) m.push_back(char(answer.group));
        m += FieldText(DeviceText(answer.name, widths.ansi), widths.name, false);
        // The discount travels as a second message in the same frame, after a 0x09 separator. The
        // kind byte carries the sign and the two-byte value only the magnitude.
        if (discount != 0) {
            m += Bytes({0x09, 0x00, 0x2C, 0x0E, 0x11, 0x09});
            m.push_back(discount > 0 ? '\x03' : '\x02');
            m.append(6, '\0');
            devkit::PutLittleEndian(m, uint64_t(MoneyUnitsAt(std::fabs(discount), 2)), 2);
        }
        SendFrame(m, kTagAnswer);
        break;
    }
    case kLookupNoQuantity:
        ShowOnDisplay("ОШИБКА 2", "КОЛ-ВО ТОВАРА=0");
        Signal();
        break;
    case kLookupClient: {
        PrintLine("КЛИЕНТ", true, true);
        PrintLine(answer.name, true, true);
        ShowOnDisplay("КЛИЕНТ", answer.name);
        std::string m = Bytes({0x00, 0x27, 0x0E, 0x11, 0x0A, 0x01});
        PutCode(m, answer.code);
        m.append(3, '\0');
        SendFrame(m, kTagAnswer);
        break;
    }
    case kLookupNoClient:
        ShowOnDisplay("ОШИБКА 3", "КЛИЕНТ  ОТСУТСТ.");
        Signal();
        break;
    case kLookupClientRemoved: {
        ShowOnDisplay("ВНИМАНИЕ", "ОТМЕНА КЛИЕНТА");
        Signal();
        std::string m = Bytes({0x00, 0x27, 0x0E, 0x11, 0x0A, 0x01});
        // The same message as for a found client, with zeros for the six-byte code and for the
        // three bytes after it.
        m.append(9, '\0');
        SendFrame(m, kTagAnswer);
        break;
    }
    case kLookupNoCredit:
        ShowOnDisplay("ОШИБКА КЛИЕНТА", "КРЕДИТ = 0");
        Signal();
        break;
    case kLookupAskClient:
        ShowOnDisplay("ВВЕДИТЕ", "КОД КЛИЕНТА");
        Signal();
        break;
    case kLookupTerminal: {
        std::string text;
        OnTerminalCommand(text);
        if (!text.empty()) ShowOnDisplay("ВНИМАНИЕ", text);
        break;
    }
    default:
        ShowOnDisplay("ОШИБКА 1", "КОД ТОВ.ОТСУТСТ.");
        Signal();
        break;
    }
    // Sent as served for each outcome above, also for unknown goods: the error has already been
    // shown on the display, and the request itself is finished.
    AnswerEnd('/', true);
}

// Asks for the tape and waits until the records that came are in the history; false when the
// register did not answer, its link went down, a record failed or the wait ran out. Records the
// tape thread leaves (the device ends) are walked here, under this request's pass.
bool CEQL::ReadTapeForRequest() {
    // Lowered before the request is sent, so an acknowledgement that comes at once is not lost.
    // Both flags are raised again at the end, whatever the outcome, and nobody else is left
    // waiting on them.
    m_signals.Reset(CCeqlSignals::kTapeProcessed | CCeqlSignals::kTapeAck);
    RequestTape();
    const auto limit = Timeout("ceql.tape", 60000ms);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ok = true;
    // First the register has to acknowledge, then the records have to be walked. Both waits share
    // one deadline. They are cut into steps so that a stop or a lost link is noticed without
    // waiting for it.
    for (uint32_t wanted : {uint32_t(CCeqlSignals::kTapeAck), uint32_t(CCeqlSignals::kTapeProcessed)}) {
        while (ok && !m_signals.IsSet(wanted)) {
            if (m_stop) return false;
            if (LinkLost()) {
                ok = false;
                break;
            }
            // The tape thread was not let through the gate and passed the walk on. This request
            // holds a pass, so the walk is done here; otherwise both threads would wait for each
            // other until the deadline.
            if (m_signals.IsSet(CCeqlSignals::kTapeWalkWanted)) {
                m_signals.Reset(CCeqlSignals::kTapeWalkWanted);
                WalkHeld();
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left <= 0ms) {
                ok = false;
                break;
            }
            m_signals.WaitAny(wanted | CCeqlSignals::kTapeWalkWanted | CCeqlSignals::kLinkDown, std::min(left, Step()));
        }
    }
    m_signals.Set(CCeqlSignals::kTapeProcessed | CCeqlSignals::kTapeAck);
    // The walk raises kTapeProcessed also when it fails, so the flags alone do not mean success.
    // The failure is in linkStatus.
    return ok && linkStatus == 0;
}

bool CEQL::ReadPayment(const std::string& r, CeqlPayment& payment) {
    // Fourteen bytes are needed: three of header, the payment type, six of amount and four that
    // TellPayment returns unchanged.
    if (r.size() < 3 + 11) return false;
    payment.type = Byte(r, 3);
    payment.amount = int64_t(devkit::ReadLittleEndian(r, 4, 6));
    payment.echo = r.substr(10, 4);
    return true;
}

void CEQL::OnPaymentRequest(const std::string& r) {
    linkStatus = 0;
    CeqlPayment payment;
    if (!ReadPayment(r, payment)) {
        AnswerEnd('0', false);
        return;
    }
    // This is the overload that takes a CeqlPayment, the register's live request. The one with
    // three arguments is the hook for payment records read from the tape.
    OnPayment(payment);
}

// Brings the tape into the history before a payment goes on. When the reading fails the register
// is refused here, so the caller just returns. During a stop nothing is sent.
bool CEQL::ReadTapeForPayment() {
    if (ReadTapeForRequest()) return true;
    if (!m_stop) AnswerEnd('0', false);
    return false;
}

void CEQL::RunPayment(CeqlPayment& payment) {
    if (!ReadTapeForPayment()) return;
    std::string text;
    bool print = false;
    const bool ok = PayByCard(payment, text, print);
    AnswerPayment(payment, ok, text, print);
}

// True when no write failed while the result was being told. The counter is shared with the other
// threads, so a failure of theirs also gives false. True means the port took the bytes, not that
// the register acted on them.
bool CEQL::TellPayment(const CeqlPayment& payment, bool ok, const std::string& text, bool print) {
    const uint64_t failures = m_writeFailures;
    if (ok) {
        if (!text.empty()) ShowOnDisplay(text, "");
        std::string m = Bytes({0x00, 0x2A, 0x0E, 0x11, 0x0B});
        m.push_back(char(payment.type));
        devkit::PutLittleEndian(m, uint64_t(payment.amount) & kMaxCode, 6);
        m += payment.echo;
        SendFrame(m, kTagAnswer);
        if (print) PrintSlip();
    } else {
        ShowOnDisplay("ОШИБКА ОПЛАТЫ", text);
        Signal();
    }
    AnswerEnd('0', true);
    return m_writeFailures == failures;
}

// ---- messages to the register -------------------------------------------------------------------

void CEQL::ShowOnDisplay(std::string_view line1, std::string_view line2) {
    const size_t w = widths.display;
    std::string m;
    const std::string_view lines[2] = {line1, line2};
    for (int i = 0; i < 2; ++i) {
        if (i) m.push_back('\x09');
        m += Bytes({0x00, 0x2E, 0x0E, 0x11});
        // The length is the text plus one, because the line's index byte counts too: 17 for a
        // 16-character display. Both lines go in one frame, with 0x09 between the two messages.
        m.push_back(char(w + 1));
        m.push_back(char(i));
        m += FieldText(DeviceText(lines[i], widths.ansi), w, true);
    }
    SendFrame(m, kTagAnswer);
}

void CEQL::PrintLine(std::string_view text, bool centered, bool receipt) {
    std::string m = receipt ? Bytes({0x00, 0x53, 0x0C, 0x01}) : Bytes({0x00, 0x26, 0x0C, 0x01});
    m.push_back('\x11');
    m.push_back(char(widths.print));
    m += FieldText(DeviceText(text, widths.ansi), widths.print, centered);
    SendFrame(m, kTagPrint);
}

void CEQL::StartSlip() { SendFrame(kSlipStart, kTagAnswer); }

// The lines go out between an opening and a closing message. An empty line in the text is printed
// as a blank one, but a line end at the very end adds nothing: "A\r\nB\n" prints A and B.
void CEQL::PrintText(std::string_view text) {
    SendFrame(Bytes({0x00, 0x51, 0x0E, 0x11, 0x00}), kTagPrint);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = text.size();
        PrintLine(text.substr(at, end - at), false, true);
        // A CR LF pair ends one line, not two.
        if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++end;
        at = end + 1;
    }
    SendFrame(Bytes({0x00, 0x52, 0x0E, 0x11, 0x00}), kTagPrint);
}

int CEQL::WritePlu(int32_t npp, uint64_t code, std::string_view name, int32_t price, uint8_t department, uint8_t flag,
                   uint8_t taxGroup, int32_t quantity, uint16_t value) {
    const size_t w = widths.name;
    std::string m = Bytes({0x03, 0x17, 0x0D, 0xFE});
    m.push_back(widths.longGoods ? '\x03' : '\x01');
    m.push_back('\x11');
    // 0x13 is the sum of the fields around the name: code 6, price 4, department, flag and tax
    // group 1 each, quantity 4 and value 2. The long form adds the four bytes of `npp`, which
    // makes 0x17.
    m.push_back(char((widths.longGoods ? 0x17 : 0x13) + w));
    PutCode(m, code);
    m += FieldText(DeviceText(name, widths.ansi), w, false);
    devkit::PutLittleEndian(m, uint32_t(price), 4);
    m.push_back(char(department));
    m.push_back(char(flag));
    m.push_back(char(taxGroup));
    devkit::PutLittleEndian(m, uint32_t(quantity), 4);
    devkit::PutLittleEndian(m, value, 2);
    if (widths.longGoods) devkit::PutLittleEndian(m, uint32_t(npp), 4);
    int result = SendConfirmed(m);
    if (result == kCodeExists) {
        // The register already has the code, so the same fields go again as a change of that row.
        // The first byte is swapped, and the code is added once more at the end as the key of the
        // row. The second result is the one returned.
        m[0] = '\x05';
        m += "\x13\x06";
        PutCode(m, code);
        result = SendConfirmed(m);
    }
    return result;
}

// Sends a command and waits until the register acknowledges it. Returns the register's result,
// kNoAnswer when the link is or goes down, or kWaitFailed when the device stops. Empty data counts
// as done.
int CEQL::SendConfirmed(std::string_view data) {
    if (data.empty()) return 0;
    // Read before the link is looked at: a loss from here on (a hang-up, a port error, silence)
    // ends the waits below at once, also when the register is heard again meanwhile or the
    // link's result was overwritten since.
    const uint64_t losses = m_signals.Losses();
    if (linkStatus == kNoAnswer || registerNumber == 0) return kNoAnswer;
    linkStatus = 0;
    const long limit = Limit("ceql.confirm_waits", 17);
    int counted = 0;
    // A wait counts while no block is coming in; too many and the register is taken as gone.
    auto tooMany = [&] { return !m_blockActive && ++counted >= limit; };
    auto gone = [&] { return m_signals.Losses() != losses || linkStatus == kNoAnswer || tooMany(); };
    FaultPoint("ceql.confirm");   // a test sees the command waiting for its turn
    for (;;) {
        for (;;) {
            const bool ready = m_signals.WaitAll(CCeqlSignals::kSendReady, Step(), losses);
            if (m_stop) return kWaitFailed;
            if (gone()) return kNoAnswer;
            if (ready) break;
        }
        m_signals.Reset(CCeqlSignals::kResendWanted | CCeqlSignals::kWriteAck);
        // Cleared so that a result left by an earlier command cannot be returned for this one.
        m_ackStatus = kOk;
        SendFrame(data, kTagConfirmed);
        counted = 0;
        for (;;) {
            const bool acked = m_signals.WaitAll(CCeqlSignals::kWriteAck, Step(), losses);
            if (m_stop) return kWaitFailed;
            if (gone()) return kNoAnswer;
            if (acked) break;
        }
        if (tooMany()) return kNoAnswer;
        // AnswerRequest raised kWriteAck itself because the command was cut off by an attention.
        // That is no acknowledgement, so the loop sends the frame again.
        if (!m_signals.IsSet(CCeqlSignals::kResendWanted)) return m_ackStatus;
    }
}

// ---- bookmarks ----------------------------------------------------------------------------------

int CEQL::ReadBookmark(const char* name) {
    // Read once, so that the key and its scope belong to the same register even if the link drops
    // meanwhile and the number becomes 0. The function takes no lock itself. It returns -1 when no
    // register is known or the registry fails, and a missing value is created as 0.
    const int number = registerNumber;
    if (number == 0) return -1;
    const std::string key = Format("%s\\%d", kBookmarkKey, number) + BookmarkScope(number);
    if (!RegKeyExists(RegHive::LocalMachine, key) && RegCreateKey(RegHive::LocalMachine, key) != RegStatus::Ok) {
        Report("Ошибка открытия ключа реестра");
        return -1;
    }
    uint32_t value = 0;
    const RegStatus s = RegGetDword(RegHive::LocalMachine, key, name, value);
    if (s == RegStatus::ValueMissing || s == RegStatus::KeyMissing) {
        if (RegSetDword(RegHive::LocalMachine, key, name, 0) != RegStatus::Ok) {
            Report("Ошибка создания ключа реестра");
            return -1;
        }
        return 0;
    }
    // The value is kept as unsigned, and callers take a negative result for failure, so one that
    // does not fit an int is reported instead of being cast.
    if (s != RegStatus::Ok || value > 0x7FFFFFFF) {
        Report("Ошибка чтения ключа реестра");
        return -1;
    }
    return int(value);
}

bool CEQL::WriteBookmark(const char* name, int value) {
    const int number = registerNumber;
    if (number == 0) return false;
    const std::string key = Format("%s\\%d", kBookmarkKey, number) + BookmarkScope(number);
    if (RegSetDword(RegHive::LocalMachine, key, name, uint32_t(value)) != RegStatus::Ok) {
        Report("Ошибка сохранения значения в реестре");
        return false;
    }
    return true;
}

void CEQL::ResetBookmarksAfterError() {
    {
        std::lock_guard lock(m_bookLock);
        // The tape will be read from its start in any case. With 100 and 101 both bookmarks become
        // 0. With 100 and 150 saved stays 150, so that StoreTapeRecord can carry it over to the
        // new numbering instead of having saved records walked again.
        if (ReadBookmark(kSaved) - ReadBookmark(kBegin) < 2) WriteBookmark(kSaved, 0);
        WriteBookmark(kBegin, 0);
    }
    ForgetTape();
}

// Here -1 means not loaded yet, unlike 0, which is the start of the tape. The next LoadTapeBegin
// reads the bookmark again.
void CEQL::ForgetTape() {
    std::lock_guard lock(m_tapeLock);
    m_tapeBegin = -1;
    m_tapeLast = -1;
    m_tape.clear();
}

// ---- the tape -----------------------------------------------------------------------------------

bool CEQL::LoadTapeBegin() {
    std::lock_guard lock(m_tapeLock);
    if (m_tapeBegin < 0) {
        int begin;
        {
            std::lock_guard book(m_bookLock);
            begin = ReadBookmark(kBegin);
        }
        if (begin < 0) return false;
        m_tapeBegin = begin;
        m_tape.clear();
    }
    // A tape already partly read keeps its last number. Only after ForgetTape, or after a reading
    // from the very start was asked for, does it go back to the begin bookmark.
    if (m_tapeLast < 0) m_tapeLast = m_tapeBegin;
    return true;
}

// The record number goes low byte first, followed by two fixed bytes: a start of 300 is sent as 2C
// 01 FF FF.
static std::string TapeRequest(int start) {
    std::string m = Bytes({0x02, 0x19, 0x0E, 0x0F, 0x02});
    devkit::PutLittleEndian(m, uint64_t(start), 2);
    m += "\xFF\xFF";
    return m;
}

// The record the next tape reading starts after; false when the bookmarks cannot be read. A
// reading from the start of the shift asks for 0xFFFF.
bool CEQL::TapeStart(int& start) {
    if (!LoadTapeBegin()) return false;
    std::lock_guard lock(m_tapeLock);
    start = m_tapeLast;
    if (start == 0) {
        start = 0xFFFF;
        // With the last number at -1 StoreTapeRecord counts from 0 and expects record 1 next.
        // After a last number of 57 the request carries 57 and record 58 is expected.
        m_tapeLast = -1;
    }
    m_blockTag = kTapeBlockTag;
    return true;
}

void CEQL::RequestTape() {
    int start = 0;
    if (TapeStart(start)) SendFrame(TapeRequest(start), kTagTape);
}

int CEQL::RequestTapeConfirmed() {
    int start = 0;
    if (!TapeStart(start)) return kBookmarkFailed;
    return SendConfirmed(TapeRequest(start));
}

void CEQL::StoreTapeRecord(const std::string& record, bool last) {
    std::string r = record;
    // Padded with zeros so that the fields ParseTapeRecord reads, up to byte 13, exist in shorter
    // records too.
    if (r.size() < 16) r.resize(16, '\0');
    const int number = Word(r, 0);
    std::lock_guard lock(m_tapeLock);
    const int lastNumber = m_tapeLast < 0 ? 0 : m_tapeLast;
    // Only the direct successor is taken, which keeps the held tape without gaps when records come
    // twice or one is missing. After 57 record 58 is stored, while 57 and 59 are ignored and
    // m_tapeLast does not move.
    if (number != lastNumber + 1) return;
    const int begin = m_tapeBegin < 0 ? 0 : m_tapeBegin;
    if (number - begin - 1 >= int(kTapeCapacity)) return;
    m_tape[number] = r;
    std::lock_guard book(m_bookLock);
    if (lastNumber == 0 && Byte(r, 3) == kRecShift) {
        const int shift = Word(r, 5);
        const int saved = ReadBookmark(kSaved);
        // The first record tells where the tape was cut, and the saved position moves to the new
        // numbers. With 150 saved and a shift value of 100, old record 100 is now 1 and old 150 is
        // 51, so the walk goes on at 52. A result of zero or less means nothing saved is on this
        // tape, and the bookmarks stay.
        if (saved - shift + 1 > 0) {
            WriteBookmark(kBegin, 1);
            WriteBookmark(kSaved, saved - shift + 1);
        }
    }
    if (last) {
        const int saved = ReadBookmark(kSaved);
        // The saved position lies past the end of the tape, so it cannot belong to these records.
        // It goes back to the begin bookmark and the whole held tape is walked.
        if (saved > number) WriteBookmark(kSaved, ReadBookmark(kBegin));
    }
    m_tapeLast = number;
}

bool CEQL::TapeRecord(int number, std::string& out) {
    std::lock_guard lock(m_tapeLock);
    const int begin = m_tapeBegin < 0 ? 0 : m_tapeBegin;
    auto it = m_tape.find(number);
    // Numbers up to the begin mark belong to a closed shift. The record is copied out, since the
    // port thread may change the map once the lock is released.
    if (number <= begin || it == m_tape.end()) return false;
    out = it->second;
    return true;
}

void CEQL::TapeThread() {
    while (!m_stop) {
        if (!m_signals.WaitAny(CCeqlSignals::kTapeBlockDone, Step())) continue;
        // Lowered before the walk, so a reading that ends during it raises the flag again and gets
        // a walk of its own.
        m_signals.Reset(CCeqlSignals::kTapeBlockDone);
        // The records read are turned into history before the device ends. While it ends, a
        // request inside may be waiting for them with its pass held: it walks them itself. Records
        // nobody walks stay unsaved, and the device made next reads them again.
        CWorkGate::Pass inHand = m_requests.TryEnter();
        if (!inHand) {
            if (m_requests.Closed()) break;
            m_signals.Set(CCeqlSignals::kTapeWalkWanted);
            continue;
        }
        WalkHeld();
    }
}

void CEQL::WalkHeld() {
    // Both the tape thread and a waiting request may walk. Two walks at once would read the same
    // saved position and enter the same records in the history twice.
    std::lock_guard walk(m_walkLock);
    if (!RunGuarded("[CEQL]", [this] { WalkTape(); })) {
        // The record that threw stays unsaved and is walked again with the next reading.
        linkStatus = kBadPacket;
        m_signals.Set(CCeqlSignals::kTapeProcessed);
    }
}

void CEQL::WalkTape() {
    int saved;
    {
        std::lock_guard book(m_bookLock);
        saved = ReadBookmark(kSaved);
    }
    if (saved < 0) {
        linkStatus = kBookmarkFailed;
        m_signals.Set(CCeqlSignals::kTapeProcessed);
        return;
    }
    int begin, last;
    {
        std::lock_guard lock(m_tapeLock);
        begin = m_tapeBegin < 0 ? 0 : m_tapeBegin;
        last = m_tapeLast < 0 ? 0 : m_tapeLast;
    }
    // Records up to the begin mark are no longer held, so a saved position before it could not go
    // on. It is lifted to the mark.
    if (saved < begin) {
        saved = begin;
        WriteBookmark(kSaved, saved);
    }
    while (saved < last && !m_stop) {
        std::string record;
        if (!TapeRecord(saved + 1, record)) {
            Report(kOtherShift);
            linkStatus = kBadPacket;
            m_signals.Set(CCeqlSignals::kTapeProcessed);
            return;
        }
        if (!ParseTapeRecord(record, 1, 0)) {
            linkStatus = kBadPacket;
            m_signals.Set(CCeqlSignals::kTapeProcessed);
            return;
        }
        ++saved;
        // Written after each record and only after its hooks succeeded. A failure or a stop in the
        // middle of the tape therefore repeats the record at hand, not those before it. The hooks
        // must bear seeing that one record again.
        WriteBookmark(kSaved, saved);
    }
    // A walk ended early by the stop leaves here, without reporting the tape as processed.
    if (saved != last) return;
    // The records of a closed shift are no longer needed once all of them are in the history.
    {
        std::lock_guard lock(m_tapeLock);
        std::lock_guard book(m_bookLock);
        const int closed = ReadBookmark(kBegin);
        // Waits until the walk has reached the end, since records may refer back to earlier ones
        // by number. With the Z report at 120 and the last record 130, the records up to 120 are
        // erased and 121 to 130 stay.
        if (m_tapeBegin >= 0 && closed > m_tapeBegin && closed <= last) {
            m_tape.erase(m_tape.begin(), m_tape.upper_bound(closed));
            m_tapeBegin = closed;
        }
    }
    m_signals.Set(CCeqlSignals::kTapeProcessed);
}

// Both ends are included, and a range whose first number is above its last does nothing and
// succeeds. The first record that fails ends the range, and with it the record that named it.
bool CEQL::ParseRange(int first, int last, int sign, int depth) {
    for (int n = first; n <= last; ++n) {
        std::string record;
        if (!TapeRecord(n, record)) {
            Report(kOtherShift);
            return false;
        }
        if (!ParseTapeRecord(record, sign, depth + 1)) return false;
    }
    return true;
}

// A sale line with its code and quantity records: code, price and department.
bool CEQL::ParseSale(const std::string& sale, uint64_t& code, int32_t& price, uint8_t& department,
                     int32_t& quantity) {
    std::string codeRecord;
    if (!TapeRecord(Word(sale, 4), codeRecord)) {
        Report(kOtherShift);
        return false;
    }
    if (Byte(codeRecord, 3) != kRecCode) {
        Report("Ссылка на запись кода товара с несовпадающим кодом операции");
        return false;
    }
    // The code is split in the record: four low bytes, then two high ones.
    code = devkit::ReadLittleEndian(codeRecord, 4, 4) | (devkit::ReadLittleEndian(codeRecord, 8, 2) << 32);
    if (code == kClientCodeFollows) code = 0;
    // Zero means the line has no quantity record. It is then a single piece: quantity is in
    // thousandths, so 1000, and the line's amount is also its price. An amount of 1250 gives
    // quantity 1000 at 1250.
    const int quantityNumber = Word(sale, 6);
    if (quantityNumber != 0) {
        std::string q;
        if (!TapeRecord(quantityNumber, q)) {
            Report(kOtherShift);
            return false;
        }
        if (Byte(q, 3) != kRecQuantity) {
            Report("Ссылка на запись количества с несовпадающим кодом операции");
            return false;
        }
        quantity = Int32At(q, 5);
        price = Int32At(q, 9);
    } else {
        quantity = 1000;
        price = Int32At(sale, 8);
    }
    department = Byte(sale, 12) & 0x0F;
    return true;
}

// Turns one record into hook calls. `sign` is 1 for a plain record and changes with each
// cancellation around it. False means the record was not taken, so the walk stops before it and
// its number is not saved.
bool CEQL::ParseTapeRecord(const std::string& r, int sign, int depth) {
    // Cancellation ranges come from the tape and could name each other or themselves. The walk
    // starts at depth 0 and each range adds one, so depth 4 is still read and depth 5 is refused.
    if (depth > kParseDepth) {
        Report(ceql::ErrorText(kBadPacket));
        return false;
    }
    switch (Byte(r, 3)) {
    case kRecReturn: return OnReturnReceipt(sign);
    case kRecCancel: {
        const uint8_t kind = Byte(r, 4);
        if (kind == 1 && !OnReceiptCancel(sign)) return false;
        if (kind == 2 && !OnLineVoid(sign)) return false;
        // The cancelled records are replayed with the opposite sign: a sale of 2000 comes back as
        // -2000. A cancellation found inside the range turns the sign once more and gives +2000
        // again.
        return ParseRange(Word(r, 5), Word(r, 7), -sign, depth);
    }
    case kRecCancelRange: return ParseRange(Word(r, 8), Word(r, 10), -sign, depth);
    case kRecPayment: {
        const uint8_t flags = Byte(r, 4);
        int64_t amount = Int40At(r, 5) * sign;
        // The record's own minus comes on top of `sign`. Flags 0x22 with an amount of 500 are
        // payment 2 of -500, and the same record inside a cancellation counts as +500.
        if (flags & 0x20) amount = -amount;
        return OnPayment(flags & 0x0F, amount, (flags & 0x40) != 0);
    }
    case kRecCashInOut: return OnCashInOut(int64_t(Int32At(r, 5)) * sign);
    case kRecSubtotal:
        return OnSubtotal(int64_t(devkit::ReadLittleEndian(r, 9, 4) | (uint64_t(Byte(r, 13)) << 32)));
    case kRecReceiptClose: {
        const bool wide = m_recordSize == 16;
        const uint32_t number = wide ? uint32_t(devkit::ReadLittleEndian(r, 5, 4)) : uint32_t(Word(r, 5));
        // The time is kept in two-second units so that a day fits two bytes: 20000 is 40000
        // seconds, 11:06:40. The date packs twelve months of 31 days into 372: 9000 gives year 24
        // after 2000, month 3, day 11. In long records both fields sit two bytes further on.
        const int t = 2 * Word(r, wide ? 9 : 7);
        const int date = Word(r, wide ? 11 : 9);
        return OnReceiptClose(Byte(r, 4), number, date / 372 + 2000, (date / 31) % 12 + 1, date % 31 + 1, t / 3600,
                              t / 60 % 60, t % 60);
    }
    case kRecZReport: {
        std::lock_guard book(m_bookLock);
        // The closed shift ends at this record, and later readings start after it. m_bookLock is
        // still held when OnZReport runs, so an override must not take m_tapeLock: that would
        // reverse the order used elsewhere.
        WriteBookmark(kBegin, Word(r, 0));
        return OnZReport();
    }
    case kRecSale: {
        uint64_t code = 0;
        int32_t price = 0, quantity = 0;
        uint8_t department = 0;
        if (!ParseSale(r, code, price, department, quantity)) return false;
        // Quantity and amount carry the sign together, and the price stays positive. A line marked
        // negative inside a cancellation becomes positive again.
        const int s = (Byte(r, 13) & 0x08) ? -sign : sign;
        return OnSaleLine(code, quantity * s, price, int64_t(Int32At(r, 8)) * s, department);
    }
    case kRecDiscount: {
        std::string target;
        if (!TapeRecord(Word(r, 4), target)) {
            Report(kOtherShift);
            return false;
        }
        uint64_t code = 0;
        int32_t price = 0, quantity = 0;
        uint8_t department = 0;
        bool item = false;
        // A discount points at what it applies to. If that is a sale, the sale's code, price and
        // department are passed on. If it is a subtotal, it counts for the receipt, with code 0
        // and `item` false. Any other target ends the walk.
        if (Byte(target, 3) == kRecSale) {
            if (!ParseSale(target, code, price, department, quantity)) return false;
            item = true;
        } else if (Byte(target, 3) != kRecSubtotal) {
            Report("Ссылка на запись для скидки (надбавки) с несовпадающим кодом операции");
            return false;
        }
        const int s = (Byte(r, 11) & 0x08) ? -sign : sign;
        return OnDiscountLine(code, price, Int40At(r, 6) * s, department, item);
    }
    case kRecClientCard: return OnClientCard(devkit::ReadLittleEndian(r, 5, 8), Byte(r, 13));
    // Kinds not handled here are passed over as taken. Returning false would hold the walk at such
    // a record for good.
    default: return true;
    }
}

// ---- default hooks ------------------------------------------------------------------------------

int CEQL::FindPlu(uint64_t, int32_t, CeqlAnswer&, double&) { return kLookupError; }
bool CEQL::PayByCard(CeqlPayment&, std::string&, bool&) { return false; }
// The hooks for receipts, sales, discounts, payments, cash and subtotals refuse by default. A
// device that does not override one stops the walk at such a record and leaves it unsaved, instead
// of passing over money. The hooks that return true belong to records a device may ignore.
bool CEQL::OnReceiptClose(int, uint32_t, int, int, int, int, int, int) { return false; }
bool CEQL::OnSaleLine(uint64_t, int32_t, int32_t, int64_t, uint8_t) { return false; }
bool CEQL::OnDiscountLine(uint64_t, int32_t, int64_t, uint8_t, bool) { return false; }
bool CEQL::OnPayment(uint8_t, int64_t, bool) { return false; }
bool CEQL::OnCashInOut(int64_t) { return false; }
bool CEQL::OnSubtotal(int64_t) { return false; }
bool CEQL::OnLineVoid(int) { return true; }
bool CEQL::OnReceiptCancel(int) { return true; }
bool CEQL::OnReturnReceipt(int) { return true; }
bool CEQL::OnZReport() { return true; }
bool CEQL::OnClientCard(uint64_t, uint8_t) { return true; }
