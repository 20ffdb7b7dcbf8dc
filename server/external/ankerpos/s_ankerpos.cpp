/*
 * Exchanges goods and sales with the outside system through two folders. LoadPlu creates a DBF
 * table in a private folder, SendPlu adds rows to it while m_dbf is open, and the finished table
 * is staged in the export folder and linked to its final name before the goods' marks are cleared.
 * ReadHistory takes the reports one at a time, ImportFile checks a whole report and clears its
 * period, and StoreLine turns each line into history rows. The open ticket lives in the database
 * between lines, so they have to be stored in file order. Failures are left in lastError, which
 * GetErrorText puts into words.
 */
#include "server/external/ankerpos/s_ankerpos.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "platform/folder_file.h"
#include "server/devkit/exchange_folder.h"
#include "server/devkit/goods_code.h"
#include "server/device/sql_manager.h"
#include "server/devkit/receipt_journal.h"
#include "server/exchange/dbf_manager.h"
#include "server/devkit/money.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kCodeWidth = 13;   // the products file's code C(13)

CDeviceRegistrar g_registrar(CSAnkerPos::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSAnkerPos>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.factoryNumber,
                                        row.eqInfo);
});

// Half of a hundredth is the limit, so binary rounding noise is ignored: 10.10 and 10.1000001 are
// equal, 10.10 and 10.11 differ.
bool Differ(double a, double b) { return std::fabs(a - b) >= 0.005; }

}  // namespace

CSAnkerPos::CSAnkerPos(int eqId, const char* sectionId, int penny, uint8_t mode, const std::string& factoryNumber,
                       const std::string& eqInfo)
    : ICashReg(eqId, sectionId, penny, mode), m_factoryNumber(factoryNumber.substr(0, 8)) {
    // The order of the parts in eqInfo matters: export first, import second.
    const std::vector<fs::path> folders = devkit::ExchangeFolders(eqInfo, 2);
    m_export = folders[0];
    m_import = folders[1];
}

// Defined here because the header only declares CDBFManager, and unique_ptr needs the complete
// type to delete it.
CSAnkerPos::~CSAnkerPos() = default;

std::string CSAnkerPos::GetName() { return "Анкер-POS"; }

std::string CSAnkerPos::GetErrorText() {
    switch (lastError) {
    case 0: return "OK";
    case kReadFailed: return "Ошибка чтения файла";
    case kWriteFailed: return "Ошибка записи в файл";
    case kCreateFailed: return "Ошибка создания файла";
    case kAttributesFailed: return "Ошибка установки аттрибутов файла";
    case kMoveFailed: return "Ошибка перемещения файла";
    case kOpenFailed: return "Ошибка открытия файла";
    case kRecordFailed: return "Ошибка чтения записи файла";
    case kDeleteFailed: return "Ошибка удаления файла";
    // Positive codes belong to this class's Error enum, negative ones to the base class.
    default: return lastError < 0 ? ICashReg::GetErrorText() : "Неизвестная ошибка";
    }
}

void CSAnkerPos::Log(const std::string& text) {
    LogPrint("[Анкер-POS (%.8s)] %s", m_factoryNumber.c_str(), text.c_str());
}

bool CSAnkerPos::SendPlu(const OfflinePluRecord& p) {
    if (p.price == 0) return true;   // goods without a price are not sold there
    // A longer code is refused, not cut, since a cut code could name other goods.
    if (p.plu.size() > kCodeWidth) return devkit::RefuseCode(*this, p.plu);
    // m_dbf is set only while LoadPlu fills its table, so a call at any other time fails here.
    if (!m_dbf) {
        lastError = kWriteFailed;
        return false;
    }
    // The names must match the columns LoadPlu creates. The namecheck column is one character
    // narrower than code, so 4601234567890 goes in as 460123456789.
    const std::vector<DbfAssign> values = {
        {"local", std::string("1")},
        {"code", p.plu},
        {"namelabel", AnkerGoodsName(p.pluName)},
        {"namereport", std::string(p.sq == 1 ? "0" : "1")},
        {"namecheck", p.plu.substr(0, 12)},
        {"price", devkit::RoundToHundredths(p.price)},
        {"priceprd", 0.0},
        {"discount", std::string()},
        {"nds", 0.0},
        {"checkprice", 0.0},
        {"requestlic", 0.0},
        {"ball", 0.0},
    };
    if (!m_dbf->Insert(m_table, values)) {
        lastError = kWriteFailed;
        Log(m_dbf->LastError());
        return false;
    }
    return true;
}

bool CSAnkerPos::LoadPlu(bool markedOnly) {
    lastError = 0;
    const std::string productsName = AnkerProductsName(LocalNow());

    // The file is written in a private folder and appears in the export folder whole.
    std::string work = (fs::temp_directory_path() / "prXXXXXX").string();
    // mkdtemp replaces the X's inside work itself and creates the folder for this user only, so
    // the path is usable only after this call.
    if (!::mkdtemp(work.data())) {
        lastError = kCreateFailed;
        return false;
    }
    const fs::path workFolder(work);
    // The table takes the folder's unique name: folder "prAb12Cd" holds "prAb12Cd.dbf", and
    // SendPlu addresses it through m_table.
    m_table = workFolder.filename().string();
    const fs::path temporary = workFolder / (m_table + ".dbf");
    // Removes the private folder on every way out, success included; the error_code form keeps the
    // destructor from throwing.
    struct Cleanup {
        fs::path folder;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } cleanup{workFolder};

    DbfField fields[] = {{"local", 'C', 13, 0},      {"code", 'C', 13, 0},       {"namelabel", 'C', 50, 0},
                         {"namereport", 'C', 1, 0},  {"namecheck", 'C', 12, 0},  {"price", 'N', 19, 2},
                         {"priceprd", 'N', 19, 2},   {"discount", 'C', 10, 0},   {"nds", 'N', 2, 0},
                         {"checkprice", 'N', 1, 0},  {"requestlic", 'N', 1, 0},  {"ball", 'N', 19, 2}};
    if (!CreateDbfFile(Utf8ToCp1251(temporary.string()), fields, 866)) {
        lastError = kCreateFailed;
        return false;
    }
    m_dbf = std::make_unique<CDBFManager>(Utf8ToCp1251(workFolder.string()));
    // Goods reach the outside system once their table is in the export folder: the marks go only then.
    std::vector<int> delivered;
    // lastError is tested as well, so an error noted by SendPlu stops the delivery even if the
    // query itself reports success.
    const bool sent = sql && sql->SendOfflinePlu(this, 999999999, markedOnly, false, &delivered) && lastError == 0;
    // Dropped on both outcomes, before the table is altered and copied, so that no later SendPlu
    // can write to this file.
    m_dbf.reset();
    if (!sent) {
        // A more exact code left by SendPlu is kept; the SQL error covers the rest, a missing sql
        // included.
        if (lastError == 0) lastError = kErrSql;
        return false;
    }
    SetDbfCodePage(Utf8ToCp1251(temporary.string()), -1);

    // A dot name is the hidden stage in the export folder; the products name appears by a link,
    // which never replaces a file of the same name.
    const fs::path staged = m_export / ("." + productsName);
    const fs::path target = m_export / productsName;
    std::error_code ec;
    CopyIntoFolder(temporary.string(), m_export.string(), staged.filename().string(), ec);
    if (ec) {
        lastError = kMoveFailed;
        // Logged before the removal below, which overwrites ec.
        Log(Format("%s: %s", Utf8ToCp1251(staged.string()).c_str(), Utf8ToCp1251(ec.message()).c_str()));
        fs::remove(staged, ec);
        return false;
    }
    // If the name is already taken, link fails and the existing file stays as it was; the staged
    // copy goes, so no hidden files pile up.
    if (::link(staged.c_str(), target.c_str()) != 0) {
        lastError = kMoveFailed;
        Log(Format("%s: %s", Utf8ToCp1251(target.string()).c_str(), Utf8ToCp1251(std::strerror(errno)).c_str()));
        fs::remove(staged, ec);
        return false;
    }
    // Both names now lead to the same file, so removing the dot name leaves the products file
    // whole. If that fails, the products name is withdrawn too and the marks stay.
    if (!fs::remove(staged, ec) || ec) {
        lastError = kAttributesFailed;
        fs::remove(target, ec);
        return false;
    }
    // The marks are cleared last: every failure above returns with them still set.
    return lastError == 0 && sql->ClearOfflinePluMarks(this, delivered);
}

// The folder is listed anew after each file, so a report that arrives or is unlocked meanwhile is
// still taken. The first failure ends the run; files finished before it are already stored and
// deleted.
bool CSAnkerPos::ReadHistory() {
    lastError = 0;
    int progress = 0;
    // Each file is taken at most once per call: one that cannot be deleted must not loop.
    std::vector<fs::path> done;
    for (;;) {
        fs::path next;
        AnkerReportFile report;
        for (const fs::path& file : AnkerReportFiles(m_import)) {
            if (std::find(done.begin(), done.end(), file) != done.end()) continue;
            report = ReadAnkerReport(file);
            if (!report.ready && !report.readFailed) continue;   // locked by its writer: the next import takes it
            next = file;
            break;
        }
        // Nothing left but locked or already taken files counts as success.
        if (next.empty()) return true;
        done.push_back(next);
        const std::string name = Utf8ToCp1251(next.filename().string());
        if (report.readFailed) {
            lastError = kOpenFailed;
            Log(Format("%s: %s", name.c_str(), GetErrorText().c_str()));
            return false;
        }
        // The refused file stays in the folder, and those after it in name order are not reached
        // in this call.
        if (report.malformed || report.lines.empty()) {
            lastError = kRecordFailed;
            Log(Format("%s: %s", name.c_str(), GetErrorText().c_str()));
            return false;
        }
        if (!ImportFile(next, report.lines, progress)) return false;
        std::error_code ec;
        // Deleted only after its rows are stored, so a failed import keeps its source. False
        // without an error means the file was already gone, which counts as a failure too.
        if (!fs::remove(next, ec) || ec) {
            lastError = kDeleteFailed;
            Log(Format("%s: %s", name.c_str(), GetErrorText().c_str()));
            return false;
        }
    }
}

// Needs at least one line, since the period starts from parsed.front(); ReadHistory refuses empty
// reports before calling.
bool CSAnkerPos::ImportFile(const fs::path& file, const std::vector<std::string>& lines, int& progress) {
    const std::string name = Utf8ToCp1251(file.filename().string());
    // Every line is checked before anything is stored: a bad file leaves the history as it was.
    std::vector<AnkerReportLine> parsed(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!ParseAnkerLine(lines[i], parsed[i])) {
            lastError = kRecordFailed;
            Log(Format("%s, строка %zu: %s", name.c_str(), i + 1, GetErrorText().c_str()));
            return false;
        }
    }
    // The period the report covers, whatever the order of its lines: a re-import replaces it all.
    auto key = [](const SysTime& t) {
        return std::make_tuple(t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds);
    };
    SysTime first = parsed.front().date, last = parsed.front().date;
    for (const AnkerReportLine& line : parsed) {
        if (key(line.date) < key(first)) first = line.date;
        if (key(last) < key(line.date)) last = line.date;
    }
    // Comes after all parsing and before the first insert: later it would delete the rows just
    // stored.
    if (!sql || !sql->DeleteHistory(this, &first, nullptr, &last)) {
        lastError = kErrSql;
        return false;
    }
    for (const AnkerReportLine& line : parsed) {
        if (!StoreLine(line)) {
            lastError = kErrSql;
            return false;
        }
        // The count is shared by all files of one ReadHistory call, and a false answer ends the
        // import.
        if (!devkit::ReportWrappedProgress(*this, progress)) return false;
    }
    return true;
}

// Stores one line; a receipt is its sale lines followed by a cancel or a total line, which act on
// the rows stored so far.
bool CSAnkerPos::StoreLine(const AnkerReportLine& line) {
    if (!sql->CloseTicketRows(eqId, 0, ReceiptOwner::WholeRow())) return false;
    HistoryRecord row;
    row.hDate = line.date;
    row.ticketNumber = line.receipt;
    row.factoryNumber = m_factoryNumber;
    row.operatorId = 1;
    row.sFlag.assign(1, '+');   // not = "+": g++ 12 warns falsely (-Wrestrict)
    switch (line.kind) {
    case kAnkerSale:
    case kAnkerSale2:
        row.operationType = devkit::kOperationSale;
        row.department = 1;
        row.plu = line.code;
        row.price = line.price;
        row.q = line.q;
        row.summa = line.sum;
        if (!sql->InsertHistory(this, 0, &row)) return false;
        // Stock goes down only once the sale row is in, and a line without a code has no goods to
        // take it from.
        if (!line.code.empty()) sql->DecreasePluStock(line.q, line.code.c_str(), sectionId.c_str());
        return true;
    // A cancelled receipt gets no row of its own: the ticket's rows are rolled back.
    case kAnkerCancelled:
        return sql->RollbackTicket(eqId, sectionId.c_str(), true, 0, ReceiptOwner::WholeRow());
    case kAnkerTotal: {
        // The difference between the two fields becomes a discount row: price 100.00 and sum 95.00
        // give -5.00. It is inserted before the total is read, so the ticket checked below already
        // has it.
        if (Differ(line.sum, line.price)) {
            HistoryRecord discount = row;
            discount.operationType = devkit::kOperationDiscount;
            discount.summa = line.sum - line.price;
            if (!sql->InsertHistory(this, 0, &discount)) return false;
        }
        double total = 0;
        if (!sql->GetTicketTotal(eqId, &total, 0, ReceiptOwner::WholeRow())) return false;
        // A mismatch only raises an event; the payment is still stored with the report's sum, and
        // the ticket is closed.
        if (Differ(total, line.sum)) {
            TicketEventRecord wrong{line.receipt, line.date, m_factoryNumber};
            WriteEvent(kEventWrongSum, "", &wrong, nullptr);
        }
        HistoryRecord payment = row;
        payment.operationType = devkit::kOperationPayment;
        payment.summa = line.sum;
        if (!sql->InsertHistory(this, 0, &payment)) return false;
        // Only the date is filled in, as this record updates the ticket's existing rows and is not
        // inserted.
        HistoryRecord close;
        close.hDate = line.date;
        return sql->UpdateHistory(this, 0, &close, true, false, 0, ReceiptOwner::WholeRow());
    }
    default:
        // Lines of other kinds are accepted without a row, so they do not stop the rest of the
        // report.
        return true;
    }
}
