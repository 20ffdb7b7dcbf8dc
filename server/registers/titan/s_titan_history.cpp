// GET_HISTORY of the Titan-A: the register's whole journal, each document replacing the rows an
// earlier import wrote for it, so importing twice leaves one set of rows per receipt.
#include "common/text.h"
#include "server/device/sql_manager.h"
#include "server/devkit/json_number.h"
#include "server/devkit/receipt_journal.h"
#include "server/registers/titan/s_titan.h"

using nlohmann::json;

namespace {

enum : uint8_t { kDocSale = 0, kDocReturn = 1, kDocCashInOut = 2, kDocVoid = 3 };

uint8_t DocumentTypeOf(const std::u16string& kind) {
    if (kind == u"R") return kDocReturn;
    if (kind == u"IO") return kDocCashInOut;
    if (kind == u"VD") return kDocVoid;
    return kDocSale;
}

// A payment or cash item's form: its "no" (1 when absent) less one, kept to the low byte.
uint8_t PaymentTypeOf(const json& item) { return uint8_t(int64_t(devkit::JsonIntegerMember(item, "no", 1)) - 1); }

}  // namespace

bool CSTitan::ReadHistory() {
    if (!Start()) return false;
    std::vector<TitanDocument> documents;
    titanResult = ReadJournal(documents);
    if (titanResult != kTitanOk) return false;
    for (const TitanDocument& doc : documents) {
        if (!ImportDocument(doc)) {
            lastError = kErrData;
            return false;
        }
    }
    return true;
}

bool CSTitan::ImportDocument(const TitanDocument& doc) {
    if (!sql) {
        lastError = kErrSql;
        return false;
    }
    HistoryRecord record;
    record.factoryNumber = std::to_string(factoryNumber);
    record.hDate = RegisterTime(doc.datetime);
    record.operatorId = uint8_t(doc.operId & 0xFF);
    record.ticketNumber = std::to_string(doc.no);
    record.documentType = DocumentTypeOf(doc.kind);
    // A void gives its receipt's goods back to stock when it is written: written once, it stays,
    // so that reading the journal again does not give them back twice.
    long written = 0;
    if (record.documentType == kDocVoid && sql->CountDayTicketRows(this, record.hDate, record.ticketNumber, &written) &&
        written > 0)
        return true;
    if (!sql->DeleteHistory(this, &record.hDate, record.ticketNumber.c_str(), &record.hDate))
        Log("Ошибка удаления чека");
    return ImportDocumentItems(record, doc.content);
}

bool CSTitan::ImportDocumentItems(HistoryRecord& r, const std::u16string& content) {
    try {
        const json items = ParseTitanJson(content);
        if (!items.is_array()) return false;
        const double sign = r.documentType == kDocReturn ? -1 : 1;
        for (const json& item : items) {
            bool write = true;
            if (item.contains("S")) {
                const json& s = item["S"];
                const int64_t code = devkit::JsonIntegerMember(s, "code", int64_t(0));
                r.operationType = devkit::kOperationSale;
                r.plu = code != 0 ? std::to_string(code) : std::string();
                r.price = s.value("price", 0.0);
                r.q = s.value("qty", 0.0) * sign;
                r.summa = s.value("sum", 0.0) * sign;
                r.department = uint8_t(devkit::JsonIntegerMember(s, "dep", 0) & 0xFF);
                r.paymentType = 0;
            } else if (item.contains("D")) {
                const json& d = item["D"];
                r.operationType = devkit::kOperationDiscount;
                // A subtotal discount belongs to no goods line; a line discount keeps the line's.
                if (d.contains("subt")) {
                    r.plu.clear();
                    r.price = 0;
                    r.department = 0;
                }
                r.q = 0;
                r.summa = d.value("sum", 0.0) * sign;
                r.paymentType = 0;
            } else if (item.contains("P")) {
                const json& p = item["P"];
                r.operationType = devkit::kOperationPayment;
                r.plu.clear();
                r.price = 0;
                r.q = 0;
                r.summa = p.value("sum", 0.0) * sign;
                r.department = 0;
                r.paymentType = PaymentTypeOf(p);
                write = r.documentType != kDocVoid;
            } else if (item.contains("IO")) {
                const json& io = item["IO"];
                r.operationType = devkit::kOperationCash;
                r.plu.clear();
                r.price = 0;
                r.q = 0;
                r.summa = io.value("sum", 0.0);
                r.department = 0;
                r.paymentType = PaymentTypeOf(io);
            } else if (item.contains("VD")) {
                const std::string annulled = std::to_string(devkit::JsonIntegerMember(item["VD"], "no", 0));
                if (!sql->InsertTicketAnnulment(this, &r, annulled.c_str())) Log("Ошибка сохранения истории продаж");
                continue;
            } else {
                continue;
            }
            if (write && !sql->InsertHistory(this, 0, &r)) Log("Ошибка сохранения истории продаж");
        }
        return true;
    } catch (const std::exception& e) {
        Log(e.what());
        return false;
    }
}
