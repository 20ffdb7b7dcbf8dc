/*
 * Exchanges DBF tables and flag files with the POS software of one desk. Loading runs through
 * RunLoad, which prepares the tables, lets the SQL manager pass the rows through SendPlu or
 * SendClient into m_dbf, and raises the desk's flag once the tables are closed. ReadHistory goes
 * the other way: it reads the sales of the report, clears the history of that period, writes each
 * line with its discounts and has FinishReceipt add the payments and close the receipt. The report
 * tables are dropped only after the last receipt is closed, so an import that fails can be run
 * again.
 */
#include "server/external/sarment/s_sarment.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <tuple>
#include <vector>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "common/timeouts.h"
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

CDeviceRegistrar g_registrar(CSSarment::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSSarment>(row.eqId, row.sectionId.c_str(), penny, row.mode, uint8_t(row.netNumber),
                                       row.factoryNumber, row.eqInfo);
});

constexpr int kBusyChecks = 11;
constexpr size_t kBarcodeWidth = 15;   // bar.barcode C(15) holds the goods code

// The import reads only cashsail, cashdisc, cashpay and cashdcrd, but all of these are dropped
// after it. The names are in lower case because HasTable compares them with a lowered file name.
const char* const kReportTables[] = {"cashauth", "cashdcrd", "cashdisc", "cashgood", "cashlog",
                                     "cashpay",  "cashsail", "cashtax",  "curmoney", "currests"};

// A flag file: a link the POS side (or anyone) put in its place is not followed out of the folder.
bool Touch(const fs::path& file) {
    return OpenInFolder(file.parent_path().string(), file.filename().string(), O_WRONLY | O_CREAT | O_TRUNC).Valid();
}

void Remove(const fs::path& file) {
    // The error code is ignored: a file that is not there is no failure, and nothing is thrown.
    std::error_code ec;
    fs::remove(file, ec);
}

// Sums of doubles are compared to half a hundredth: 10.00 and 10.004 count as equal, 10.00 and
// 10.01 do not.
bool Differ(double a, double b) { return std::fabs(a - b) >= 0.005; }

std::string Folder8(const fs::path& p) { return Utf8ToCp1251(p.string()); }

// A report table is there (its file name in any letter case), as a regular file of the folder.
bool HasTable(const fs::path& folder, const std::string& table) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        std::error_code typeError;
        // symlink_status looks at the entry itself, so a link named like the table does not count
        // as one. A folder that cannot be listed gives false, the same as a missing table.
        if (name == table + ".dbf" && it->symlink_status(typeError).type() == fs::file_type::regular) return true;
    }
    return false;
}

}  // namespace

CSSarment::CSSarment(int eqId, const char* sectionId, int penny, uint8_t mode, uint8_t desk,
                     const std::string& factoryNumber, const std::string& eqInfo)
    : ICashReg(eqId, sectionId, penny, mode),
      m_desk(desk),
      m_factoryNumber(factoryNumber.substr(0, 8)),
      m_folders(ParseSarmentFolders(eqInfo)) {}

CSSarment::~CSSarment() = default;

std::string CSSarment::GetName() { return "Сармент-ПЛВ"; }

// Positive codes are this device's own Error values; negative ones are left to the base class.
std::string CSSarment::GetErrorText() {
    switch (lastError) {
    case 0: return "OK";
    case kReadFailed: return "Ошибка чтения файла";
    case kBadReportDate: return "Неверная дата отчета";
    case kWriteFailed: return "Ошибка записи в файл";
    case kCreateFailed: return "Ошибка создания файла";
    case kDeskBusy: return "Касса занята";
    default: return lastError < 0 ? ICashReg::GetErrorText() : "Неизвестная ошибка";
    }
}

void CSSarment::Log(const std::string& text) {
    LogPrint("[Сармент-ПЛВ (%.8s)] %s", m_factoryNumber.c_str(), text.c_str());
}

// Works only while RunLoad holds m_dbf open. A failure is also kept in lastError, which RunLoad
// tests after the SQL manager has finished.
bool CSSarment::Insert(const char* table, const std::vector<DbfAssign>& values) {
    if (m_dbf && m_dbf->Insert(table, values)) return true;
    lastError = kWriteFailed;
    Log(m_dbf ? m_dbf->LastError() : std::string("нет папки загрузки"));
    return false;
}

// Writes one goods item, called for each item while RunLoad has the tables open. It stops at the
// first insert that fails, and the rows written before it stay in the tables until a load starts
// afresh.
bool CSSarment::SendPlu(const OfflinePluRecord& p) {
    // Refused rather than cut: two long codes with the same first 15 characters would end up as
    // one barcode.
    if (p.plu.size() > kBarcodeWidth) return devkit::RefuseCode(*this, p.plu);
    SysTime today = LocalNow();
    // A quantity step of 0.001 marks goods sold by weight; the tolerance is there because the step
    // is a double.
    const bool weighed = std::fabs(p.sq - 0.001) < 1e-9;
    const double precision = p.sq == 0 ? 0.001 : p.sq;
    const std::vector<DbfAssign> goods = {
        {"articul", p.plu.substr(0, 30)},
        {"name", p.pluName.substr(0, 80)},
        {"mesuriment", std::string(weighed ? "КГ" : "")},
        {"mespresisi", std::round(precision * 1000) / 1000},
        {"add1", std::string()}, {"add2", std::string()}, {"add3", std::string()},
        {"addnum1", 0.0}, {"addnum2", 0.0}, {"addnum3", 0.0},
        {"scale", std::string("NOSIZE")},
        {"groop1", 0.0}, {"groop2", 0.0}, {"groop3", 0.0}, {"groop4", 0.0}, {"groop5", 0.0},
        {"pricerub", devkit::RoundToHundredths(p.price)},
        {"pricecur", 0.0},
        {"clientinde", double(p.department)},
        {"commentary", std::string()},
        {"deleted", double(p.locked ? 0 : 1)},
        {"moddate", DbfDate{today.year, today.month, today.day}},
        {"modtime", 0.0},
        {"modpersoni", 0.0},
    };
    if (!Insert("plucash", goods)) return false;
    // cardarticu repeats plucash's articul and cardsize repeats its scale, which ties the rows of
    // the three tables together.
    if (!Insert("bar", {{"barcode", p.plu.substr(0, 15)}, {"cardarticu", p.plu.substr(0, 30)},
                        {"cardsize", std::string("NOSIZE")}, {"quantity", 0.0}}))
        return false;
    // The sign is turned over for the table: a discount of -7.5 is written as 7.5 percent. Goods
    // without a discount get no row here.
    if (p.discount != 0 &&
        !Insert("plugdisc", {{"cardarticu", p.plu.substr(0, 30)}, {"cardsize", std::string("NOSIZE")},
                             {"priceindex", 0.0}, {"percent", std::round(-p.discount * 100) / 100}}))
        return false;
    return true;
}

// Writes one discount card while RunLoad has disccli open, with the sign of the discount turned
// over as in SendPlu.
bool CSSarment::SendClient(const OfflineClientRecord& c) {
    return Insert("disccli", {{"barcode", c.code.substr(0, 22)}, {"name", c.clientName.substr(0, 40)},
                              {"percent", std::round(-c.discount * 100) / 100}, {"clientinde", 0.0}});
}

bool CSSarment::LoadPlu(bool markedOnly) { return RunLoad(Load::Goods, markedOnly); }

bool CSSarment::LoadClients(bool markedOnly) { return RunLoad(Load::Cards, markedOnly); }

// Runs one load as a handshake over files. cash.non stands while the tables are being written, the
// common flag cash.cng or cash.upd follows once they are closed, and the desk's own flag goes up
// last. The order matters: a desk flag raised earlier would announce tables that are still being
// filled.
bool CSSarment::RunLoad(Load what, bool markedOnly) {
    lastError = 0;
    const fs::path& data = m_folders.data;
    const fs::path& flags = m_folders.flags;

    // The desk is loading the previous tables: wait a little, then give up.
    const auto pause = Timeout("sarment.busy_check", std::chrono::milliseconds(1000));
    // The file is looked for up to twelve times with eleven pauses between, so at a pause of 1000
    // ms a busy desk is given up after about 11 seconds. Nothing has been changed in the folders
    // by then.
    for (int checks = 0; fs::exists(data / SarmentDeskFile(m_desk, ".ldd")); ++checks) {
        if (checks == kBusyChecks) {
            lastError = kDeskBusy;
            return false;
        }
        std::this_thread::sleep_for(pause);
    }

    const fs::path writing = data / "cash.non";
    if (!Touch(writing)) {
        lastError = kCreateFailed;
        return false;
    }
    // Flags of an earlier load go before the tables change, so they do not announce half-written
    // ones.
    Remove(data / "cash.cng");
    Remove(data / "cash.upd");

    const fs::path deskUpdate = flags / SarmentDeskFile(m_desk, ".upd");
    const fs::path deskChange = flags / SarmentDeskFile(m_desk, ".cng");
    // A marked load that finds a flag of this desk still up adds its rows to the tables already
    // there, so what was announced and not yet taken is kept. A full load, or a marked one with no
    // flag up, starts over.
    const bool afresh = !markedOnly || (!fs::exists(deskUpdate) && !fs::exists(deskChange));
    struct Table {
        const char* name;
        std::vector<DbfField> (*fields)();
    };
    const std::vector<Table> tables =
        what == Load::Goods
            ? std::vector<Table>{{"plucash", SarmentPluFields}, {"bar", SarmentBarFields},
                                 {"plugdisc", SarmentDiscountFields}}
            : std::vector<Table>{{"disccli", SarmentCardFields}};
    if (afresh) {
        // The desk's flags are removed before the tables they announce.
        Remove(deskUpdate);
        Remove(deskChange);
        // A fresh start leaves no table of an earlier load behind, of either kind.
        for (const char* name : {"plucash.dbf", "bar.dbf", "plugdisc.dbf", "disccli.dbf"}) Remove(data / name);
    }
    // Every failure from here until cash.non is removed has to leave through this, or that file
    // would stay behind. An error of 0 keeps the lastError already set.
    auto fail = [&](int error) {
        if (error) lastError = error;
        m_dbf.reset();
        Remove(writing);
        return false;
    };
    for (const Table& t : tables) {
        const fs::path file = data / (std::string(t.name) + ".dbf");
        // A table left in place is one being added to; after a fresh start none of them exists and
        // each is created.
        if (fs::exists(file)) continue;
        std::vector<DbfField> fields = t.fields();
        if (!CreateDbfFile(Folder8(file), fields, 866)) return fail(kCreateFailed);
    }

    // Opened only now that the tables exist; SendPlu and SendClient write through it when the SQL
    // manager calls them back.
    m_dbf = std::make_unique<CDBFManager>(Folder8(data));
    // Goods and clients reach the desk once its flag is up: their marks go only then.
    std::vector<int> delivered;
    const bool sent =
        sql && (what == Load::Goods ? sql->SendOfflinePlu(this, 999999999, markedOnly, false, &delivered)
                                    : sql->SendOfflineClients(this, 999999999, markedOnly, false, &delivered));
    // Closes the tables before any flag tells of them.
    m_dbf.reset();
    // lastError is tested too, as an insert may have failed even though the walk over the goods
    // reported success. If neither left a code, the failure is put down to SQL.
    if (!sent || lastError != 0) return fail(lastError ? 0 : kErrSql);

    // Both are cleared again so that only the flag of this load stands: cash.upd for marked rows,
    // cash.cng for a full load.
    Remove(data / "cash.cng");
    Remove(data / "cash.upd");
    if (!Touch(data / (markedOnly ? "cash.upd" : "cash.cng"))) return fail(kCreateFailed);
    Remove(writing);
    // If this flag cannot be raised, the marks stay set, and the next marked load sends the same
    // rows again.
    if (!Touch(markedOnly ? deskUpdate : deskChange)) {
        lastError = kCreateFailed;
        return false;
    }
    if (delivered.empty()) return true;
    return what == Load::Goods ? sql->ClearOfflinePluMarks(this, delivered) : sql->ClearOfflineClientMarks(this, delivered);
}

// Imports the shift report in two passes. The first reads all of cashsail into memory and finds
// the period it covers; the second writes this desk's lines to the history, receipt by receipt.
// Nothing in the history changes until the first pass has succeeded.
bool CSSarment::ReadHistory() {
    lastError = 0;
    CDBFManager report(Folder8(m_folders.report));
    auto readFailed = [&] {
        lastError = kReadFailed;
        // Without a driver's text of its own, what is missing is the reason.
        Log(report.LastError().empty() ? "нет сменного отчета " + Folder8(m_folders.report / "cashsail.dbf")
                                       : report.LastError());
        return false;
    };

    // The report's first and last moments (of every desk's rows), and this desk's sales.
    std::vector<SarmentSale> sales;
    bool any = false;
    SarmentSale firstRow, lastRow;
    auto earlier = [](const SarmentSale& a, const SarmentSale& b) {
        return std::make_tuple(a.date.year, a.date.month, a.date.day, a.time) <
               std::make_tuple(b.date.year, b.date.month, b.date.day, b.time);
    };
    if (!report.IsConnected() || !HasTable(m_folders.report, "cashsail") || !report.Select("cashsail"))
        return readFailed();
    while (report.Fetch()) {
        SarmentSale s;
        long desk = 0;
        report.GetDataByName("cashnumber", desk);
        report.GetDataByName("shopindex", s.shop);
        report.GetDataByName("znumber", s.zNumber);
        report.GetDataByName("checknumbe", s.check);
        report.GetDataByName("id", s.id);
        report.GetDataByName("date", s.date);
        report.GetDataByName("time", s.time);
        report.GetDataByName("cardarticu", s.code, 31);
        report.GetDataByName("quantity", s.q);
        report.GetDataByName("pricerub", s.price);
        report.GetDataByName("totalrub", s.total);
        report.GetDataByName("casher", s.cashier);
        report.GetDataByName("usingindex", s.department);
        report.GetDataByName("replace", s.replace);
        // Taken before the desk is compared, so the rows of other desks widen the period too.
        if (!any || earlier(s, firstRow)) firstRow = s;
        if (!any || earlier(lastRow, s)) lastRow = s;
        any = true;
        if (desk == long(m_desk)) sales.push_back(s);
    }
    // A record that could not be read ends nothing: the report is taken whole or not at all.
    if (report.FetchFailed()) return readFailed();
    // The same manager selects cashdisc, cashpay and cashdcrd later, so the sales are held in
    // memory and this cursor is closed first.
    report.CloseCursor();
    // A report without rows has no dates and ends with the same error as one with bad dates.
    if (!any || firstRow.date.year < 1901 || lastRow.date.year < 1901) {
        lastError = kBadReportDate;
        return false;
    }
    SysTime start = SarmentMoment(firstRow.date, firstRow.time);
    SysTime end = SarmentMoment(lastRow.date, lastRow.time);
    // Clears the period before writing it, so reading the same report again does not double its
    // rows.
    if (!sql || !sql->DeleteHistory(this, &start, nullptr, &end)) {
        lastError = kErrSql;
        return false;
    }
    // The loop below closes a receipt when the check or shift number changes, so the lines have to
    // be in order first.
    SortSarmentSales(sales);

    int progress = 0;
    const SarmentSale* previous = nullptr;
    for (const SarmentSale& s : sales) {
        if (!devkit::ReportWrappedProgress(*this, progress)) return false;
        // With lines of checks 12, 12 and 13, check 12 is finished on reaching 13, before the
        // first line of 13 is written. FinishReceipt totals the open receipt, so a line of the
        // next one must not be there yet.
        if (previous && (previous->check != s.check || previous->zNumber != s.zNumber) &&
            !FinishReceipt(report, *previous, progress))
            return false;
        previous = &s;

        // A sale is stored negative and a row with replace set positive: 2 pieces for 50.00 become
        // -2 and -50.00.
        const double sign = s.replace == 0 ? -1 : 1;
        HistoryRecord row;
        row.hDate = SarmentMoment(s.date, s.time);
        row.ticketNumber = Format("%ld", s.check).substr(0, 10);
        row.factoryNumber = m_factoryNumber;
        // A code of "0" stands for no goods; the row gets an empty code and the stock is left
        // alone.
        row.plu = s.code == "0" ? std::string() : s.code.substr(0, 18);
        row.price = s.price;
        row.q = s.q * sign;
        row.summa = s.total * sign;
        row.department = uint8_t(s.department);
        row.operatorId = uint8_t(s.cashier);
        row.operationType = devkit::kOperationSale;
        row.sFlag.assign(1, '+');
        if (!sql->InsertHistory(this, 0, &row)) {
            lastError = kErrSql;
            return false;
        }
        if (!row.plu.empty()) sql->DecreasePluStock(row.q, row.plu.c_str(), sectionId.c_str());

        double discounts = 0;
        const long desk = long(m_desk);
        // All five numbers are needed to pick out one line; the id alone is compared within its
        // shop, desk, shift and check.
        const DbfFilter ofLine = [&](const CDbfRow& r) {
            return long(r.Number("shopindex")) == s.shop && long(r.Number("cashnumber")) == desk &&
                   long(r.Number("znumber")) == s.zNumber && long(r.Number("checknumbe")) == s.check &&
                   long(r.Number("id")) == s.id;
        };
        // Collected first, so a read that fails is noticed before any discount row of this line is
        // written. A report without cashdisc simply has no discounts.
        std::vector<double> lineDiscounts;
        if (HasTable(m_folders.report, "cashdisc")) {
            if (!report.Select("cashdisc", ofLine)) return readFailed();
            while (report.Fetch()) {
                double d = 0;
                report.GetDataByName("discountru", d);
                lineDiscounts.push_back(d);
            }
            if (report.FetchFailed()) return readFailed();
            report.CloseCursor();
        }
        for (double d : lineDiscounts) {
            if (!devkit::ReportWrappedProgress(*this, progress)) return false;
            HistoryRecord discount = row;
            discount.operationType = devkit::kOperationDiscount;
            discount.q = 0;
            // The discount has the opposite sign to its line: beside a sale of -50.00, a discount
            // of 5.00 is stored as +5.00.
            discount.summa = s.replace != 0 ? -d : d;
            discount.sFlag.assign(1, '*');
            if (!sql->InsertHistory(this, 0, &discount)) {
                lastError = kErrSql;
                return false;
            }
            discounts += d;
        }
        HistoryRecord update;
        // The update carries the sum before discounts: for a total of 50.00 with 5.00 off it is
        // -55.00, which together with the +5.00 of the discount row gives -50.00 again.
        update.summa = (s.total + discounts) * sign;
        update.sFlag.assign(1, '*');
        if (!sql->UpdateHistory(this, 0, &update, false, true, 0, ReceiptOwner::WholeRow())) {
            lastError = kErrSql;
            return false;
        }
    }
    // The last receipt has no following line to close it.
    if (previous && !FinishReceipt(report, *previous, progress)) return false;

    for (const char* table : kReportTables) {
        if (HasTable(m_folders.report, table)) report.DropTable(table);
    }
    return true;
}

// Closes one receipt after its last line: takes the total of its lines, adds the payment rows,
// compares the two, settles the discount card and marks the history closed. It reuses the report's
// cursor, so the caller must have closed its own.
bool CSSarment::FinishReceipt(CDBFManager& report, const SarmentSale& last, int&) {
    double total = 0;
    // Read before the payment rows go in, so that it can be compared with what was paid.
    if (!sql->GetTicketTotal(eqId, &total, 0, ReceiptOwner::WholeRow())) {
        lastError = kErrSql;
        return false;
    }
    const long desk = long(m_desk);
    // The same match as for a discount line but without the id, since payments and cards belong to
    // the whole receipt.
    const DbfFilter ofReceipt = [&](const CDbfRow& r) {
        return long(r.Number("shopindex")) == last.shop && long(r.Number("cashnumber")) == desk &&
               long(r.Number("znumber")) == last.zNumber && long(r.Number("checknumbe")) == last.check;
    };
    const SysTime moment = SarmentMoment(last.date, last.time);
    const std::string number = Format("%ld", last.check).substr(0, 10);
    double paid = 0;
    struct Payment {
        double money = 0;
        long kind = 0;
    };
    std::vector<Payment> payments;
    if (HasTable(m_folders.report, "cashpay")) {
        if (!report.Select("cashpay", ofReceipt)) {
            lastError = kReadFailed;
            return false;
        }
        while (report.Fetch()) {
            Payment p;
            report.GetDataByName("payedmoney", p.money);
            report.GetDataByName("payment", p.kind);
            payments.push_back(p);
        }
        if (report.FetchFailed()) {
            lastError = kReadFailed;
            return false;
        }
        report.CloseCursor();
    }
    for (const Payment& p : payments) {
        HistoryRecord row;
        row.hDate = moment;
        row.ticketNumber = number;
        row.factoryNumber = m_factoryNumber;
        row.operationType = devkit::kOperationPayment;
        row.paymentType = p.kind != 0 ? 3 : 0;
        // Payments take the sign of the lines, negative for a sale, so paid and total can be
        // compared directly. The sign comes from the last line of the receipt.
        row.summa = last.replace == 0 ? -p.money : p.money;
        row.operatorId = uint8_t(last.cashier);
        row.sFlag.assign(1, '*');
        if (!sql->InsertHistory(this, 0, &row)) {
            lastError = kErrSql;
            return false;
        }
        paid += row.summa;
    }
    // A mismatch is only recorded as an event, and the receipt is still closed. Without a cashpay
    // table paid stays 0, so a receipt with a nonzero total is recorded here too.
    if (Differ(paid, total)) {
        TicketEventRecord wrong{number, moment, m_factoryNumber};
        WriteEvent(kEventWrongSum, "", &wrong, nullptr);
    }
    std::string card;
    // The card is optional: a table that is missing or cannot be read leaves it empty and does not
    // stop the import. Only the first matching row is used.
    if (HasTable(m_folders.report, "cashdcrd")) {
        if (report.Select("cashdcrd", ofReceipt) && report.Fetch()) report.GetDataByName("cardnumber", card, 14);
        report.CloseCursor();
    }
    if (!card.empty()) {
        sql->DecreaseClientCredit(paid, card.c_str());
        sql->AddClientAccumSumma(paid, card.c_str());
    }
    // Closes the receipt with the card number, which is empty when no card was shown.
    HistoryRecord close;
    close.clientCode = card;
    if (!sql->UpdateHistory(this, 0, &close, true, false, 0, ReceiptOwner::WholeRow())) {
        lastError = kErrSql;
        return false;
    }
    return true;
}
