/*
 * Gives a device family the behaviour it has until it overrides something. Most device operations
 * here fail with a code in lastError, which GetErrorText later turns into the message, so a caller
 * reads the text after a false return and before another command overwrites the code. The rest is
 * shared working code: event rows written through the device's own database connection, notices
 * passed to a linked video terminal, and the cached info answer. That cache and the line name have
 * a mutex each, because other threads read them while a command runs.
 */
#include "server/device/cash_reg.h"

#include "common/text.h"
#include "server/device/device_hooks.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/transport/serial.h"

ICashReg::ICashReg(int eqId_, const char* sectionId_, int penny_, uint8_t mode_)
    : sectionId(sectionId_ ? std::string(CutTo(sectionId_, 4)) : std::string()),
      penny(penny_),
      eqId(eqId_),
      mode(mode_),
      sql(std::make_unique<CSqlManager>()) {}

// Defined here because the header only forward-declares CSqlManager, and unique_ptr needs the
// complete type to delete it.
ICashReg::~ICashReg() = default;

// Null means the device has no link of that kind; KnownInfo counts a null serial link as no
// obstacle to being on-line.
CSerial* ICashReg::GetSerial() { return nullptr; }
CClientSocket* ICashReg::GetClientSocket() { return nullptr; }
CServerSocket* ICashReg::GetServerSocket() { return nullptr; }
std::string ICashReg::GetName() { return {}; }

bool ICashReg::SendPlu(const OfflinePluRecord&) {
    lastError = kErrNotSupported;
    return false;
}

bool ICashReg::LoadPlu(bool) {
    lastError = kErrNotSupported;
    return false;
}

bool ICashReg::SendClient(const OfflineClientRecord&) {
    lastError = kErrNotSupported;
    return false;
}

bool ICashReg::LoadClients(bool) {
    lastError = kErrNotSupported;
    return false;
}

bool ICashReg::ReadHistory() {
    lastError = kErrNotSupported;
    return false;
}

bool ICashReg::PrintTicketLine(const TicketLineRecord&) {
    lastError = kErrNotSupported;
    return false;
}

bool ICashReg::PrintTicket(const std::string&, uint8_t, double, double, double, double, int&, std::string&,
                           std::string&) {
    lastError = kErrNotSupported;
    return false;
}

bool ICashReg::CheckLabel(const LabelRecord&) { return true; }

bool ICashReg::PrintLabel(const LabelRecord&) {
    lastError = kErrNotSupported;
    return false;
}

bool ICashReg::RefuseDocumentType() {
    lastError = kErrData;
    return false;
}

bool ICashReg::PrintLabels() {
    lastError = kErrNotSupported;
    return false;
}

bool ICashReg::Service(const std::string&, std::string& answer, size_t) {
    // Cleared before failing, so text left from an earlier command cannot pass for this one's
    // answer.
    answer.clear();
    lastError = kErrNotSupported;
    return false;
}

bool ICashReg::OpenCashier(const std::string&) { return true; }
bool ICashReg::CloseCashier() { return true; }

const char* ICashReg::BaseErrorText(int code) {
    switch (code) {
    case kErrSql: return "Ошибка SQL сервера.";
    case kErrTooManyPlu: return "Количество кодов товаров превышает максимально возможное.";
    case kErrSocket: return "Ошибка сокета";
    case kErrNotSupported: return "Команда не поддерживается данным устройством";
    case kErrData: return "Невозможно выполнить команду. Ошибка в данных.";
    case kErrTooManyClients: return "Количество кодов клиентов превышает максимально возможное.";
    case kErrFormat: return "Неправильный формат команды";
    default: return "Неизвестная ошибка";
    }
}

// The refused texts count only while lastError is kErrData, and refusedRow wins over refusedCode.
// With refusedCode "12345" and refusedWhat empty, the text is "Код товара 12345 не помещается в
// поле устройства."
std::string ICashReg::GetErrorText() {
    // The goods are named, as the log names them: "error in the data" alone does not say which.
    if (lastError == kErrData && !refusedRow.empty()) return refusedRow;
    if (lastError == kErrData && !refusedCode.empty())
        return (refusedWhat.empty() ? std::string("Код товара") : refusedWhat) + " " + refusedCode +
               " не помещается в поле устройства.";
    return BaseErrorText(lastError);
}

void ICashReg::GetInfo(std::string& info, size_t, int& flag) {
    info.clear();
    flag = 0;
}

bool ICashReg::InfoTalks() const { return false; }

bool ICashReg::Answering() {
    std::lock_guard lock(m_infoLock);
    return m_lastFlag;
}

void ICashReg::KnownInfo(std::string& info, size_t size, int& flag) {
    // A serial link that is closed or whose thread has ended (the device went away, the watchdog
    // holds it to reopen the port) carries no answer, whatever its last exchange got.
    CSerial* serial = GetSerial();
    const bool linked = !serial || (serial->open && !serial->threadEnded);
    // Answering must run before m_infoLock is taken: the base version locks the same non-recursive
    // mutex and would deadlock.
    flag = linked && Answering() ? 1 : 0;
    std::lock_guard lock(m_infoLock);
    // size counts a terminator, so 64 lets through at most 63 bytes. Zero is handled apart because
    // size - 1 would wrap round and let the whole text through.
    info = size ? m_knownText.substr(0, size - 1) : std::string();
}

void ICashReg::LastInfo(std::string& info, size_t size, int& flag) {
    // One lock covers both reads, so text and flag belong to the same answer.
    std::lock_guard lock(m_infoLock);
    info = size ? m_lastInfo.substr(0, size - 1) : std::string();
    flag = m_lastFlag ? 1 : 0;
}

void ICashReg::RememberInfo(const std::string& info, int flag) {
    std::lock_guard lock(m_infoLock);
    // Keeps what precedes the first NUL; without one, find gives npos and the whole text stays.
    m_lastInfo = info.substr(0, info.find('\0'));
    m_lastFlag = flag != 0;
    // An answer that found the device off-line keeps the text of the last one that did not.
    if (m_lastFlag) m_knownText = m_lastInfo;
}

bool ICashReg::WriteEvent(int type, const std::string& text, const TicketEventRecord* record, const void* data) {
    // Without a database connection the linked terminal is not notified either.
    if (!sql || !sql->IsConnected()) return false;
    SysTime now = LocalNow();
    switch (type) {
    case kEventStorno:
        // The notice goes out before the insert, so the terminal gets it even when the insert
        // fails.
        NotifyLinked(kNoticeStorno, data);
        return sql->InsertEvent(now, kEventStorno, eqId, text.c_str(), nullptr);
    case kEventVoid:
        NotifyLinked(kNoticeVoid, data);
        return sql->InsertEvent(now, kEventVoid, eqId, text.c_str(), nullptr);
    case kEventWrongSum: {
        if (!record) return false;
        // This event is stamped with the receipt's own date, not the current time.
        SysTime date = record->date;
        return sql->InsertEvent(date, kEventWrongSum, eqId, record->factoryNumber.c_str(),
                                record->ticketNumber.c_str());
    }
    default:
        return false;
    }
}

bool ICashReg::Payment(int, double, std::string&, size_t, int*, int*, std::string*) {
    lastError = kErrNotSupported;
    return false;
}

void ICashReg::NotifyLinked(int code, const void* data) {
    if (videoTermId == 0) return;
    // The shared_ptr keeps the linked device alive through the call, even if its owner lets it go
    // meanwhile.
    std::shared_ptr<ICashReg> linked = FindLinkedDevice(videoTermId);
    if (linked && linked->mode == kModeVideoTerminal) linked->NotifyLinked(code, data);
}

std::shared_ptr<IConversation> ICashReg::Conversation() const { return nullptr; }

void ICashReg::TakeOver(const LineSeat& /*seat*/) {}

void ICashReg::LineChanged(const LineSeat& /*seat*/) {}

// Returns a copy, which stays valid when another thread calls SetLine.
std::string ICashReg::Line() const {
    std::lock_guard lock(m_lineLock);
    return m_line;
}

void ICashReg::SetLine(std::string line) {
    std::lock_guard lock(m_lineLock);
    m_line = std::move(line);
}

void ICashReg::StartOwnThreads() {}
