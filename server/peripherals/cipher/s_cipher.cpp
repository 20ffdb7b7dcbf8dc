/*
 * Makes the terminals devices of the server, loading goods from the database and turning collected
 * records into history rows. LoadPlu greets the terminal, clears its table where needed, opens the
 * load, hands the device to SendOfflinePlu for the rows and closes the load. ReadHistory discards
 * what an unfinished import left, then ImportRecords stores record by record and finalises the
 * rows at the end. lastError carries the outcome between these steps, and m_importStamp and
 * m_serialText are shared by the rows of an import.
 */
#include "server/peripherals/cipher/s_cipher.h"

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/device_hooks.h"
#include "server/device/sql_manager.h"
#include "server/devkit/receipt_journal.h"
#include "server/sql/sql_records.h"

namespace {

constexpr int kGoodsCapacity = 100000;
constexpr size_t kSerialWidth = 8;

// The version of the equipment row becomes the firmware variant and so decides the protocol.
CDeviceRegistrar g_registrar711(CSCipher711::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSCipher711>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.version);
});

CDeviceRegistrar g_registrar8000(CSCipher8000::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSCipher8000>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.version);
});

// "000123" gives "123"; a code of zeros alone gives an empty string.
std::string WithoutLeadingZeros(const std::string& code) {
    const size_t first = code.find_first_not_of('0');
    return first == std::string::npos ? std::string() : code.substr(first);
}

}  // namespace

// Gives exactly eight digits: a longer serial keeps its first eight characters, a shorter one is
// padded with zeros on the left, and a character that is not a digit becomes its code modulo 10.
// "A12" turns into "00000A12" and, with 'A' being 65, into "00000512".
std::string CipherSerialText(const std::string& serial) {
    std::string text = serial.substr(0, std::min(serial.size(), kSerialWidth));
    text.insert(0, kSerialWidth - text.size(), '0');
    for (char& c : text)
        if (c < '0' || c > '9') c = char('0' + uint8_t(c) % 10);
    return text;
}

CSCipher711::CSCipher711(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t version)
    : ICashReg(eqId, sectionId, penny, eqMode), CCipher711(version), m_port(this, 1000) {}

CSCipher711::~CSCipher711() = default;

std::string CSCipher711::GetName() { return "ТСД \"Cipher CPT-711\""; }

const char* CSCipher711::Model() const { return "Cipher CPT-711"; }

void CSCipher711::OnError(const char* text) {
    if (text) LogPrint("[%s (%s)] %s", Model(), m_serialText.c_str(), text);
}

std::string CSCipher711::GetErrorText() {
    // Negative codes belong to the base class; the terminal's own results start at 0.
    if (lastError < 0) return ICashReg::GetErrorText();
    switch (lastError) {
    case kCipherOk: return "OK";
    case kCipherNak: return "Неверный режим или неверная команда";
    case kCipherDataError: return "Ошибка данных";
    case kCipherBadDatabase: return "Неверный номер базы данных";
    case kCipherBadCheck: return "Ошибка контрольной суммы";
    case kCipherMemoryFull: return "Память заполнена";
    case kCipherPortOff: return "Оборудование выключено";
    case kCipherBadAnswer: return "Неверный номер ответа";
    case kCipherUnknownFirmware: return "Неизвестная прошивка";
    case kCipherEndOfData: return "Достигнут конец файла";
    case kCipherNoAnswer: return "Оборудование не отвечает";
    default: return "Неизвестная ошибка";
    }
}

bool CSCipher711::SendPlu(const OfflinePluRecord& plu) {
    if (!KnownVariant()) return lastError == kCipherOk;
    lastError = SendGoodsRow(plu.plu, plu.pluName, plu.price, plu.q);
    return lastError == kCipherOk;
}

bool CSCipher711::LoadPlu(bool markedOnly) {
    lastError = Hello();
    if (lastError != kCipherOk) return false;
    // Variant 2 has neither a count nor a clear command, so its table is not cleared from here.
    // For the others a full load clears the table only when the count shows goods in it.
    if (variant != 2 && !markedOnly) {
        long count = 0;
        lastError = CountGoods(count);
        if (lastError == kCipherOk && count != 0) {
            lastError = Hello();
            if (lastError == kCipherOk) lastError = ClearGoods();
        }
        if (lastError != kCipherOk) return false;
    }
    lastError = StartGoodsLoad();
    if (lastError != kCipherOk) return false;
    // The whole list goes every time: the marked-only flag decides only whether the table is
    // cleared first.
    if (!sql || !sql->SendOfflinePlu(this, kGoodsCapacity, false)) return false;
    // The load is closed only after SendOfflinePlu has reported success; a failure returns before
    // this.
    lastError = EndGoodsLoad();
    return lastError == kCipherOk;
}

// Runs on each failed way out of ImportRecords, so a broken import leaves no partial rows and the
// reading can be repeated from the start.
void CSCipher711::DropImport() {
    if (sql) sql->RollbackTicket(eqId, sectionId.c_str(), false, 0, ReceiptOwner::WholeRow());
}

bool CSCipher711::StoreRecord(const cipher::CollectedRecord& record) {
    const std::string code = WithoutLeadingZeros(record.code);
    // GetPlu receives the address of this copy, so the row below is built from the quantity as
    // collected.
    double quantity = record.quantity;
    PluRecord goods;
    if (!sql || !sql->GetPlu(code.c_str(), sectionId.c_str(), &quantity, &goods)) return false;
    HistoryRecord row;
    row.hDate = m_importStamp;
    // When the lookup yields no code, the terminal's own is stored, leading zeros included.
    row.plu = goods.plu.empty() ? record.code : goods.plu;
    row.price = goods.price;
    row.q = record.quantity;
    row.summa = goods.salePrice * record.quantity;
    row.department = goods.department;
    row.operatorId = 1;
    row.ticketNumber = "0";
    row.factoryNumber = m_serialText;
    row.sFlag = "*";
    return sql->InsertHistory(this, 0, &row);
}

bool CSCipher711::ImportRecords(long total) {
    int done = 0;
    cipher::CollectedRecord record;
    int result = kCipherOk;
    // Any result but kCipherOk ends the loop; which one it was decides below between a complete
    // import and a dropped one.
    while ((result = NextRecord(record)) == kCipherOk) {
        ++done;
        // For variant 2 the total is 0, as that variant gives no count beforehand.
        if (!SendProgress(connection, done, int(total))) {
            lastError = kErrSocket;
            DropImport();
            return false;
        }
        // A record with quantity 0 counts as progress but makes no row.
        if (record.quantity != 0 && !StoreRecord(record)) {
            lastError = kErrSql;
            DropImport();
            return false;
        }
    }
    lastError = result;
    if (result != kCipherEndOfData) {
        DropImport();
        return false;
    }
    // The terminal must confirm the end before the rows are made final; if it does not, they are
    // dropped.
    lastError = EndReading();
    if (lastError != kCipherOk) {
        DropImport();
        return false;
    }
    // The import is whole: its rows lose their flag together.
    if (!sql->UpdateHistory(this, 0, nullptr, true, false, 0, ReceiptOwner::WholeRow())) {
        lastError = kErrSql;
        DropImport();
        return false;
    }
    return true;
}

bool CSCipher711::ReadHistory() {
    // Taken once, so the rows of one import share the same date and time.
    m_importStamp = LocalNow();
    lastError = kCipherOk;
    if (!KnownVariant()) {
        lastError = kCipherUnknownFirmware;
        return false;
    }
    long total = 0;
    if (variant != 2) {
        std::string serial;
        lastError = ReadSerial(serial);
        if (lastError != kCipherOk) return false;
        m_serialText = CipherSerialText(serial);
        lastError = CountRecords(total);
        if (lastError != kCipherOk) return false;
        // With nothing collected the reading is a success and the database is not touched.
        if (total == 0) return true;
    }
    // Rows of an import that did not finish are not kept.
    if (!sql || !sql->RollbackTicket(eqId, sectionId.c_str(), false, 0, ReceiptOwner::WholeRow())) {
        lastError = kErrSql;
        return false;
    }
    lastError = StartReading();
    if (lastError != kCipherOk) return false;
    return ImportRecords(total);
}

void CSCipher711::GetInfo(std::string& info, size_t size, int& flag) {
    info.clear();
    flag = 0;
    std::string serial;
    if (ReadSerial(serial) != kCipherOk) return;
    m_serialText = CipherSerialText(serial);
    // One place of size is left for a terminating null. Size 0 is handled apart because size - 1
    // would wrap and let the whole text through.
    info = size ? m_serialText.substr(0, size - 1) : std::string();
    flag = 1;
}

std::string CSCipher8000::GetName() { return "ТСД \"Cipher CPT-8000\""; }

const char* CSCipher8000::Model() const { return "Cipher CPT-8000"; }

// The terminal keeps its own rate: the two are aligned whenever the port opens, and a terminal
// that echoes at no rate fails the Open, so its commands are refused as not working.
bool CSCipher8000::OnOpened() { return AutoBaud(); }
