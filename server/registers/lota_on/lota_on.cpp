/*
 * Drives a cash register over a serial line in half-duplex exchanges, each started by a command
 * thread and carried on by the port thread. A command goes through Run, which makes one dispatcher
 * current, announces it and sleeps on m_changed. OnReceive lets the current dispatcher send its
 * request when the line is granted, and HandleFrame gives it the answer. A dispatcher that clears
 * current ends the exchange, while one that leaves it set is announced again for its next record.
 * OnTimeout repeats announcements or gives up. Exchange state is shared under m_lock, which is not
 * recursive, so code called from a dispatcher must not call the locking getters.
 */
#include "server/registers/lota_on/lota_on.h"

#include <cmath>

#include "common/format.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"
#include "server/devkit/sum_frame.h"

using namespace std::chrono_literals;
using devkit::Byte;

namespace {

// Length, two header bytes, one data byte and the sum.
constexpr size_t kMinFrame = 5;
// A silent register gets five announcements in all and is given up at the fifth time-out, about 5
// s at 1000 ms each, which stays below the 10 s stall limit.
constexpr int kAnnouncements = 4;   // repeats after the first, one event time-out apart
constexpr size_t kAmountWidth = 7;

std::chrono::milliseconds EventTimeout() { return Timeout("lota_on.event", 1000ms); }
// Every answer restarts it; an exchange with no answer for this long is over.
std::chrono::milliseconds StallLimit() { return Timeout("lota_on.stall", 10000ms); }

// The code comes back as plain decimal without leading zeros: the bytes 00 00 00 00 01 2C give
// "300".
std::string CodeText(std::string_view data, size_t pos) {
    return Format("%llu", static_cast<unsigned long long>(devkit::ReadBigEndian(data, pos, 6)));
}

// Byte i of an answer, 0 past its end.
uint8_t At(std::string_view d, size_t i) { return i < d.size() ? Byte(d, i) : 0; }

}  // namespace

// ---- dispatchers --------------------------------------------------------------------------------

bool ILadogaONDispatcher::Dispatch(std::string_view data) {
    // Ends the exchange as well as taking the status, so an override that calls this first may
    // still read the answer but will get no further one.
    owner->result = At(data, 0);
    Finish();
    return true;
}

// HandleFrame looks at current after each answer: null ends the exchange, anything else is
// announced again.
void ILadogaONDispatcher::Finish() {
    if (owner->current == this) owner->current = nullptr;
}

void CLadogaONSimpleDispatcher::Send() { owner->SendFrame(std::string(1, char(request))); }

void CLadogaONInitInfoDispatcher::Send() { owner->SendFrame(std::string(1, char(kLotaOnInitInfo))); }

// The date bytes arrive as day, month, year and are joined in reverse: 05 03 24 becomes
// "20240305". A shorter answer leaves the previous date, time and factory number in place.
bool CLadogaONInitInfoDispatcher::Dispatch(std::string_view d) {
    ILadogaONDispatcher::Dispatch(d);
    if (d.size() < 11) return true;   // ten bytes and the check
    owner->date = "20" + devkit::BcdDigits(d.substr(3, 1)) + devkit::BcdDigits(d.substr(2, 1)) +
                  devkit::BcdDigits(d.substr(1, 1));
    owner->time = devkit::BcdDigits(d.substr(4, 1)) + ":" + devkit::BcdDigits(d.substr(5, 1));
    // Runs with m_lock held; the number has a mutex of its own, so this does not lock m_lock
    // twice.
    owner->SetFactoryNumber(devkit::BcdDigitsReversed(d.substr(6, 4)));
    return true;
}

void CLadogaONControlDispatcher::Send() {
    if (write)
        owner->SendFrame(std::string{char(kLotaOnWriteConfig), char(owner->config1), char(owner->config2)});
    else
        owner->SendFrame(std::string(1, char(kLotaOnReadConfig)));
}

bool CLadogaONControlDispatcher::Dispatch(std::string_view d) {
    ILadogaONDispatcher::Dispatch(d);
    const bool wasWrite = write;
    write = false;
    // Only the status of a write's answer is used, so capacity and historyByRecords keep their old
    // values until the configuration is read again.
    if (wasWrite || d.size() < 4) return true;
    owner->config1 = Byte(d, 1);
    owner->config2 = Byte(d, 2);
    // capacity bounds ReadGoods, so the configuration has to be read before the goods table; until
    // then the initial 3999 applies.
    switch (owner->config2) {
    case 1: owner->capacity = 5100; break;
    case 2: owner->capacity = 6300; break;
    case 3: owner->capacity = 7000; break;
    case 4: owner->capacity = 8200; break;
    default: owner->capacity = 4000; break;
    }
    // The largest model keeps no journal: its sales are its goods counters.
    owner->historyByRecords = owner->config2 != 4;
    return true;
}

void CLadogaONAccessDispatcher::Send() {
    const uint8_t r = mode == 1 ? kLotaOnAccessOpen : mode == 2 ? kLotaOnAccessService : kLotaOnAccessClose;
    owner->SendFrame(std::string(1, char(r)));
}

void CLadogaONPluInfoDispatcher::Send() {
    std::string r(1, char(kLotaOnGoodsInfo));
    devkit::PutBigEndian(r, value32, 4);
    devkit::PutBigEndian(r, value16, 2);
    owner->SendFrame(r);
}

// The answer overwrites the value16 that the request carried, so it must be set anew before each
// exchange. Bytes 01 2C give 1 * 256 + 44 = 300, and a missing byte counts as 0.
bool CLadogaONPluInfoDispatcher::Dispatch(std::string_view d) {
    ILadogaONDispatcher::Dispatch(d);
    value16 = uint16_t(At(d, 1) * 256 + At(d, 2));
    return true;
}

// The record number goes high byte first: 300 is sent as 01 2C. It moves on only in Dispatch, so a
// repeated grant asks for the same record again.
void CLadogaONHistoryDispatcher::Send() {
    if (clear)
        owner->SendFrame(std::string{char(kLotaOnClearJournal), 0, 0});
    else
        owner->SendFrame(std::string{char(kLotaOnReadJournal), char(number >> 8), char(number & 0xFF)});
}

bool CLadogaONHistoryDispatcher::Dispatch(std::string_view d) {
    if (clear) {
        clear = false;
        return ILadogaONDispatcher::Dispatch(d);
    }
    owner->result = At(d, 0);
    // From here number names the next record to ask for; returning with current still set makes
    // HandleFrame announce that request.
    ++number;
    // A record of type 0 ends the journal well; the status 1 (no such record) ends the reading
    // with that status, so the register is not cleared of records nobody read.
    if (number > kLastRecord || (d.size() > 2 && Byte(d, 1) == 0) || At(d, 0) == 1 || d.size() <= 2) {
        number = 0;
        Finish();
        return true;
    }
    // The hook runs on the port thread with m_lock held, so the link waits while it works.
    if (OnRecord(d)) return true;
    // A record the server could not store ends the reading as failed, so the journal is kept.
    refused = true;
    number = 0;
    Finish();
    return true;
}

void CLadogaONPluDispatcher::Send() {
    if (clear) {
        owner->SendFrame(std::string(1, char(kLotaOnClearGoods)));
    } else if (read) {
        owner->SendFrame(std::string{char(kLotaOnReadGoods), char(number >> 8), char(number & 0xFF)});
    } else {
        // After a reading, byte 0 of record holds the register's status; a write request has to
        // begin with 1.
        record[0] = 1;
        owner->SendFrame(record);
    }
}

// Puts the flags back to reading, whichever of the three operations has just ended.
void CLadogaONPluDispatcher::EndReading() {
    read = true;
    clear = false;
    Finish();
}

bool CLadogaONPluDispatcher::Dispatch(std::string_view d) {
    owner->result = At(d, 0);
    if (!read || clear) {
        EndReading();
        return true;
    }
    // Padding a short answer with zeros keeps the fixed offsets below within the string.
    std::string r(d.substr(0, std::min(d.size(), kRecordSize)));
    r.resize(kRecordSize, '\0');
    record = r;
    ++number;
    bool empty = true;
    // These are the last eight bytes of the first name line (15 to 31); all zero, they mark the
    // end of the table.
    for (size_t i = 24; i <= 31; ++i) empty = empty && r[i] == 0;
    // The status 1 stays the result: the reading failed and the table is kept.
    if (number > owner->capacity || empty || At(d, 0) == 1) {
        EndReading();
        return true;
    }
    // The offsets match the record WritePlu builds; the code is taken from its second copy, at 9
    // to 14.
    const std::string code = CodeText(r, 9);
    const std::string name = devkit::FieldText(std::string_view(r).substr(15, 2 * CLadogaON::kNameLine));
    const double quantity = devkit::ScaledNumber(r, 58, kAmountWidth);
    const double price = devkit::ScaledNumber(r, 49, kAmountWidth);
    if (OnRecord(code, name, quantity, price, Byte(r, 57))) return true;
    refused = true;
    EndReading();
    return true;
}

// ---- the link -----------------------------------------------------------------------------------

uint32_t CLadogaON::EventTimeoutMs() { return uint32_t(EventTimeout().count()); }

// The port is not constructed yet, so it may only be bound here, not called. The reader is given
// the mark before the address because answers carry the two in the opposite order to requests.
CLadogaON::CLadogaON(CSerial& link, uint8_t addr)
    : address(addr), port(link),
      diagDispatcher(std::make_unique<CLadogaONSimpleDispatcher>(this, kLotaOnDiagnostics)),
      infoDispatcher(std::make_unique<CLadogaONSimpleDispatcher>(this, kLotaOnInfo)),
      initInfoDispatcher(std::make_unique<CLadogaONInitInfoDispatcher>(this)),
      controlDispatcher(std::make_unique<CLadogaONControlDispatcher>(this)),
      historyDispatcher(std::make_unique<CLadogaONHistoryDispatcher>(this)),
      pluDispatcher(std::make_unique<CLadogaONPluDispatcher>(this)),
      accessDispatcher(std::make_unique<CLadogaONAccessDispatcher>(this)),
      pluInfoDispatcher(std::make_unique<CLadogaONPluInfoDispatcher>(this)),
      m_reader(kMaxFrame, kMinFrame, kFrameMark, uint8_t(addr | 0xE0)) {}

// Meant for a failed result: any value outside 1 to 5, 0 included, gives the text for a register
// that does not answer.
const char* CLadogaON::ResultText(int r) {
    switch (r) {
    case 1: return "Номер записи превышает максимально возможный.";
    case 2: return "Товар с заданным кодом не найден.";
    case 3: return "Не закрыт текущий чек.";
    case 4: return "Устройство содержит информацию о продажах.";
    case 5: return "Код товара не может быть нулевой";
    default: return "Устройство не отвечает";
    }
}

uint8_t CLadogaON::Result() const {
    std::lock_guard lock(m_lock);
    return result;
}

void CLadogaON::SetResult(uint8_t value) {
    std::lock_guard lock(m_lock);
    result = value;
}

// SetFactoryNumber runs inside Dispatch and so takes this lock after m_lock; taking m_lock while
// holding this one could deadlock.
std::string CLadogaON::FactoryNumber() const {
    std::lock_guard lock(m_identityLock);
    return m_factoryNumber;
}

void CLadogaON::SetFactoryNumber(const std::string& number) {
    std::lock_guard lock(m_identityLock);
    m_factoryNumber = number;
}

std::string CLadogaON::DeviceDate() const {
    std::lock_guard lock(m_lock);
    return date;
}

std::string CLadogaON::DeviceTime() const {
    std::lock_guard lock(m_lock);
    return time;
}

uint32_t CLadogaON::Capacity() const {
    std::lock_guard lock(m_lock);
    return capacity;
}

bool CLadogaON::HistoryByRecords() const {
    std::lock_guard lock(m_lock);
    return historyByRecords;
}

std::pair<uint8_t, uint8_t> CLadogaON::ConfigBytes() const {
    std::lock_guard lock(m_lock);
    return {config1, config2};
}

// The limit applies to the data without its header. Dispatchers ignore the return value, so a
// refused frame shows up only as a missing answer.
bool CLadogaON::SendFrame(std::string_view data) {
    if (data.empty() || data.size() > kMaxFrame) return false;
    const char header[] = {char(address | 0xE0), char(kFrameMark)};
    const std::string frame = devkit::SumFrame(std::string_view(header, 2), data);
    return port.Write(frame.data(), frame.size());
}

void CLadogaON::Announce() {
    // The port thread may announce too: it must not close the port it runs on, so a port whose
    // thread ended counts as unusable here and is closed by the next command.
    if (port.valid && port.open && !port.isVirtual && !port.threadEnded) {
        // Provisional: the answer's status or the give-up replaces it before the exchange ends.
        result = kLotaOnOk;
        m_exchange = true;
        ++m_requestTries;
        const char token = char(address | 0xE0);
        port.Write(&token, 1);
    } else {
        // Clearing m_exchange releases the waiting command, which then finds 255 as its result.
        result = kLotaOnNoAnswer;
        m_exchange = false;
    }
}

void CLadogaON::OnReceive(const char* bytes, size_t length) {
    std::unique_lock lock(m_lock);
    m_retries = 0;
    const uint8_t token = address | 0xE0;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = uint8_t(bytes[i]);
        if (m_reader.Empty()) {
            if (b == 0x00) continue;
            // The token counts as a grant only between frames; inside one the same value is data.
            // A grant of a repeated announcement sends the request again, and Send leaves the
            // flags and record number alone, so the request is the same.
            if (b == token) {
                if (current) {
                    current->Send();
                    m_requestSent = true;
                }
                continue;
            }
        }
        const auto step = m_reader.Push(b);
        // The rest of this batch is dropped; if no good answer follows, the time-out announces the
        // request again.
        if (step == devkit::CSumFrameReader::Step::Bad) break;
        if (step != devkit::CSumFrameReader::Step::Frame) continue;
        HandleFrame();
        m_reader.Clear();
    }
    // Unlocking first lets the woken command take the lock at once. It is notified after every
    // batch, and its predicate decides whether the exchange is over.
    lock.unlock();
    m_changed.notify_all();
}

void CLadogaON::HandleFrame() {
    // An answer nobody waits for (one that came after its exchange gave up, even once the next
    // exchange is announced but its request has not gone) is dropped unanswered.
    if (!m_exchange || !current || !m_requestSent) return;
    const char ack = 0;
    port.Write(&ack, 1);
    // Lets Run tell a long reading that moves on from a stalled one.
    ++m_progress;
    m_requestTries = 0;
    // Skips the length and the two header bytes, so byte 0 is the status and the check byte stays
    // last. A dispatcher returning false would leave the request waiting for another frame.
    if (!current->Dispatch(std::string_view(m_reader.Frame()).substr(3))) return;
    // Cleared before the next announcement, so a repeat of this answer is dropped until the next
    // request has gone.
    m_requestSent = false;
    if (current)
        Announce();
    else
        m_exchange = false;
}

void CLadogaON::OnTimeout() {
    std::unique_lock lock(m_lock);
    if (!m_exchange) return;
    // With a register that grants each time but never answers, m_retries keeps falling back to 0
    // while m_requestTries climbs from 1 to 5, and the next time-out gives up.
    if (++m_retries <= kAnnouncements && m_requestTries <= kAnnouncements) {
        Announce();
    } else {
        m_exchange = false;
        m_retries = 0;
        m_requestTries = 0;
        // A late grant then finds no dispatcher and sends nothing.
        current = nullptr;
        result = kLotaOnNoAnswer;
    }
    lock.unlock();
    m_changed.notify_all();
}

bool CLadogaON::LinkUsable() { return port.Usable(); }

bool CLadogaON::Run(const std::function<void()>& prepare) {
    // Asked before m_lock is taken: the port thread needs that lock in its callbacks, so waiting
    // for the thread while holding it would deadlock.
    const bool usable = LinkUsable();
    std::unique_lock lock(m_lock);
    if (!usable) {
        result = kLotaOnNoAnswer;
        return false;
    }
    auto idle = [&] { return !m_exchange; };
    // Waits for another command's exchange to end. If that takes too long, prepare is not run and
    // the dispatchers stay as they are.
    if (!m_changed.wait_for(lock, StallLimit(), idle)) {
        result = kLotaOnNoAnswer;
        return false;
    }
    prepare();
    m_retries = 0;
    m_requestTries = 0;
    m_requestSent = false;
    Announce();
    // The deadline is renewed only by answers taken: a long journal may run for minutes if each
    // stall period brings one, while bytes that form no answer do not extend it.
    uint64_t seen = m_progress;
    while (!m_changed.wait_for(lock, StallLimit(), idle)) {
        if (m_progress == seen) {
            // No answer for far longer than the announcements take: the exchange is over.
            m_exchange = false;
            current = nullptr;
            result = kLotaOnNoAnswer;
            return false;
        }
        seen = m_progress;
    }
    // A status other than 0 is a failure too, and Result() then tells which.
    return result == kLotaOnOk;
}

bool CLadogaON::ReadInitInfo() {
    return Run([&] { current = initInfoDispatcher.get(); });
}

bool CLadogaON::ReadConfig() {
    return Run([&] {
        // A write that was never answered leaves this flag set, since only Dispatch clears it;
        // each command therefore sets all the flags it depends on.
        controlDispatcher->write = false;
        current = controlDispatcher.get();
    });
}

bool CLadogaON::WriteConfig(uint8_t first, uint8_t second) {
    return Run([&] {
        config1 = first;
        config2 = second;
        controlDispatcher->write = true;
        current = controlDispatcher.get();
    });
}

bool CLadogaON::ClearHistory() {
    return Run([&] {
        historyDispatcher->clear = true;
        current = historyDispatcher.get();
    });
}

bool CLadogaON::ClearPlu() {
    return Run([&] {
        pluDispatcher->read = false;
        pluDispatcher->clear = true;
        current = pluDispatcher.get();
    });
}

bool CLadogaON::SetAccess(int mode) {
    return Run([&] {
        accessDispatcher->mode = mode;
        current = accessDispatcher.get();
    });
}

bool CLadogaON::ReadJournal() {
    bool refused = false;
    // Starts again from record 0, since a reading given up halfway leaves number where it stopped.
    const bool ok = Run([&] {
        historyDispatcher->number = 0;
        historyDispatcher->clear = false;
        historyDispatcher->refused = false;
        current = historyDispatcher.get();
    });
    {
        std::lock_guard lock(m_lock);
        refused = historyDispatcher->refused;
    }
    return ok && !refused;
}

bool CLadogaON::ReadGoods() {
    bool refused = false;
    const bool ok = Run([&] {
        pluDispatcher->number = 0;
        pluDispatcher->read = true;
        pluDispatcher->clear = false;
        pluDispatcher->refused = false;
        current = pluDispatcher.get();
    });
    {
        std::lock_guard lock(m_lock);
        refused = pluDispatcher->refused;
    }
    return ok && !refused;
}

std::string CLadogaON::RecodeName(const std::string& name) {
    std::string field = devkit::OneOrTwoLines(name, kNameLine);
    // Exactly 34 bytes, so the fields WritePlu puts after the name keep their offsets.
    field.resize(2 * kNameLine, '\0');
    for (char& c : field) {
        uint8_t b = uint8_t(c);
        // Folding case must come before the shift below: 0xE0 (Cyrillic small а in Windows-1251)
        // becomes 0xC0 and then 0x80. Latin letters are raised too, 0x61 to 0x41. Zero padding and
        // bytes 0x80 to 0xBF stay as they are.
        if (b >= 0xE0) b = uint8_t(b - 0x20);
        if (b >= 0xC0 && b <= 0xDF)
            b = uint8_t(b - 0x40);
        else if (b >= 0x60 && b <= 0x7F)
            b = uint8_t(b - 0x20);
        else if (b >= 0x01 && b <= 0x1F)
            b = ' ';
        c = char(b);
    }
    return field;
}

bool CLadogaON::WritePlu(uint16_t number, const std::string& code, const std::string& name, uint8_t byte, bool penny,
                         uint64_t price) {
    uint64_t value = 0;
    // An empty, non-numeric or zero code is refused here with status 5, without any exchange with
    // the register.
    if (!devkit::ParseDigits(code, value) || value == 0) {
        std::lock_guard lock(m_lock);
        result = kLotaOnZeroCode;
        return false;
    }
    value &= 0xFFFFFFFFFFFFull;
    // Layout: 1 at 0, number at 1, the code twice at 3 and 9, name at 15, price at 49, penny mark
    // at 56, byte at 57. That makes 58 bytes, and zeros fill it up to 66. A price of 12.50 with
    // penny is 1250, sent as 00 00 00 00 00 04 E2.
    std::string r(1, '\1');
    devkit::PutBigEndian(r, number, 2);
    devkit::PutBigEndian(r, value, 6);
    devkit::PutBigEndian(r, value, 6);
    r += RecodeName(name);
    devkit::PutBigEndian(r, price, kAmountWidth);
    r.push_back(char(penny ? 2 : 0));
    r.push_back(char(byte));
    // The counter is the register's own: a write leaves it zero.
    r.resize(CLadogaONPluDispatcher::kRecordSize, '\0');
    return Run([&] {
        pluDispatcher->read = false;
        pluDispatcher->clear = false;
        // The record is filled under the lock, since a grant makes the port thread send it.
        pluDispatcher->record = r;
        current = pluDispatcher.get();
    });
}
