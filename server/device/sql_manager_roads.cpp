// CSqlManager: the data roads that feed a device from the database (goods, clients, receipt
// lines, labels), one row at a time, with progress to the control connection that asked.
#include <algorithm>
#include <climits>
#include <optional>
#include <system_error>
#include <tuple>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/shutdown.h"
#include "common/strict_number.h"
#include "common/text.h"
#include "server/device/cash_reg.h"
#include "server/device/device_hooks.h"
#include "server/device/rows_ahead.h"
#include "server/sql/server_sql_flags.h"
#include "server/device/sql_manager.h"
#include "server/sql/sql_statements.h"

namespace {

std::string DateText(long year, long month, long day) {
    return Format("%04d%02d%02d", int(year), int(month), int(day));
}

}  // namespace

// Reads a count for a road; sets the device's error and logs when the count fails or exceeds
// the capacity.
bool CSqlManager::RoadCount(const std::string& text, int capacity, ICashReg* device, int tooMany,
                            const char* message, int& count) {
    count = 0;
    if (!Run(text)) {
        device->lastError = kErrSql;
        return false;
    }
    long v = 0;
    if (Fetch()) Long(1, v);
    CloseCursor();
    count = int(v);
    if (capacity >= 0 && count > capacity) {
        WriteLog(message);
        device->lastError = tooMany;
        return false;
    }
    return true;
}

bool CSqlManager::ReadOfflinePlu(OfflinePluRecord& r, int& key) {
    long day = 0, month = 0, year = 0, pluDay = 0, pluMonth = 0, pluYear = 0, bHours = 0;
    r.npp = int32_t(Int(1));
    Text(2, r.plu, 18);
    Text(3, r.pluName, 60);
    Double(4, r.price);
    r.department = uint8_t(Int(5));
    Double(6, r.sq);
    Double(7, r.dq);
    if (!Double(8, r.discount)) r.noDiscount = 1;
    r.locked = Int(9) != 0 ? 1 : 0;
    Double(10, r.q);
    bool hasDate = Long(11, day);
    Long(12, month);
    Long(13, year);
    Text(14, r.info, 1024);
    r.bDays = std::max<int32_t>(0, int32_t(Int(15)));
    Text(16, r.barCode, 18);
    Long(17, bHours);
    r.taxGroup = uint8_t(Int(18));
    r.pluGroup = int32_t(Int(19));
    Long(20, pluDay);
    Long(21, pluMonth);
    Long(22, pluYear);
    r.isMarkers = uint8_t(Int(23));
    r.typeMarker = uint8_t(Int(24));
    key = int(Int(25));

    r.bestBefore = r.bDays == 0 ? DateText(year, month, day) : DateText(0, 0, 0);
    if (!hasDate && r.bDays == 0) {
        // No date of its own for this device: the goods' shelf life applies.
        r.bDays = int32_t((bHours < 0 ? 0 : bHours) / 24);
        if (r.bDays == 0) r.bestBefore = DateText(pluYear, pluMonth, pluDay);
    }
    return true;
}

template <class Record>
bool CSqlManager::RunOfflineRoad(ICashReg* device, int capacity, bool markedOnly, const OfflineRoad& road,
                                 const std::function<bool(CSqlManager& reader, Record& record, int& key)>& read,
                                 const std::function<bool(const Record& record)>& deliver) {
    int total = 0;
    if (!RoadCount(road.countAll, capacity, device, road.tooMany, road.message, total)) return false;
    if (markedOnly && !RoadCount(road.countMarked, capacity, device, road.tooMany, road.message, total)) return false;
    if (road.progress && !SendProgress(device->connection, 0, total)) {
        device->lastError = kErrSocket;
        return false;
    }
    // The rows are read on a connection and a thread of their own while the device takes the
    // ones before (most devices spend a record's time waiting for its answer). The connection
    // reads them as they are fetched, so the first goes to the device without waiting for the
    // last. It is leased here and given back here: this thread's nested statements (a history
    // walk's writes) meanwhile count as nested, as they did on the walk's own connection.
    SqlSettings settings = Settings();
    settings.stepRows = true;
    settings.create = false;
    // The database answered the count just now: one attempt, as a renewal makes.
    settings.retry = false;
    CSqlManager reader(settings);
    reader.HoldConnection(true);
    struct Row {
        Record record;
        int key = 0;
    };
    auto readOne = [&](Row& row) {
        row = Row{};
        row.record.total = total;
        return reader.Fetch() && read(reader, row.record, row.key);
    };
    auto release = [&reader] {
        reader.HoldConnection(false);
        reader.CloseCursor();
    };
    if (!reader.Run(road.select)) {
        release();
        device->lastError = kErrSql;
        return false;
    }
    std::vector<int> delivered;
    bool ok = true;
    bool readFailed = false;
    {
        std::optional<CRowsAhead<Row>> ahead;
        try {
            ahead.emplace(readOne);
        } catch (const std::system_error&) {
            // No thread to spare: the rows are read in turn.
        }
        Row row;
        while (ok && (ahead ? ahead->Next(row) : readOne(row))) {
            FaultPoint("road.row");   // a test holds a load between its rows
            if (!deliver(row.record)) {
                ok = false;
                break;
            }
            delivered.push_back(row.key);
            // The stop waits for the commands under way: a walk (a load, a scale's counters read
            // goods by goods) ends here, as if its client had gone, rather than carry the stop past
            // its deadline; the rows not delivered keep their marks for the next run.
            if (ShuttingDown() ||
                (road.progress && !SendProgress(device->connection, int(delivered.size()), total))) {
                device->lastError = kErrSocket;
                ok = false;
            }
        }
        readFailed = ahead && ahead->Failed();
    }
    // A cursor that broke off, or a row that could not be read, is not the end of the rows: the
    // load has not reached them all.
    if (ok && (reader.FetchFailed() || readFailed)) {
        device->lastError = kErrSql;
        ok = false;
    }
    release();
    if (road.delivered) *road.delivered = delivered;
    // Only what reached the device loses its mark; the rest is sent again with the next run.
    if (road.clearMarks && !RunAll(SqlText::ClearOfflineMarks(road.table, road.key, device->eqId, delivered))) {
        if (ok) device->lastError = kErrSql;
        return false;
    }
    return ok;
}

bool CSqlManager::ClearOfflineMarks(ICashReg* device, const char* table, const char* key,
                                    const std::vector<int>& keys) {
    if (!device) return false;
    if (!RunAll(SqlText::ClearOfflineMarks(table, key, device->eqId, keys))) {
        device->lastError = kErrSql;
        return false;
    }
    return true;
}

bool CSqlManager::ClearOfflinePluMarks(ICashReg* device, const std::vector<int>& keys) {
    return ClearOfflineMarks(device, "offlineplu", "pluId", keys);
}

bool CSqlManager::ClearOfflineClientMarks(ICashReg* device, const std::vector<int>& keys) {
    return ClearOfflineMarks(device, "offlineclient", "clientId", keys);
}

bool CSqlManager::CheckOfflinePlu(ICashReg* device, int capacity, std::vector<int>* delivered) {
    return WalkOfflinePlu(device, capacity, false, false, false, delivered);
}

bool CSqlManager::SendOfflinePlu(ICashReg* device, int capacity, bool markedOnly, bool clearMarks,
                                 std::vector<int>* delivered) {
    return WalkOfflinePlu(device, capacity, markedOnly, clearMarks, true, delivered);
}

bool CSqlManager::WalkOfflinePlu(ICashReg* device, int capacity, bool markedOnly, bool clearMarks, bool progress,
                                 std::vector<int>* delivered) {
    if (!device) return false;
    ServerSqlFlags flags = GetServerSqlFlags();
    OfflineRoad road;
    road.progress = progress;
    road.countAll = SqlText::CountOfflinePlu(Dialect(), device->eqId, false);
    road.countMarked = SqlText::CountOfflinePlu(Dialect(), device->eqId, true);
    road.select = SqlText::SelectOfflinePlu(Dialect(), device->eqId, device->sectionId, flags.enableSection, markedOnly);
    road.tooMany = kErrTooManyPlu;
    road.message = "Ошибка. Количество кодов товаров превышает максимально возможное.";
    road.table = "offlineplu";
    road.key = "pluId";
    road.clearMarks = clearMarks;
    road.delivered = delivered;
    return RunOfflineRoad<OfflinePluRecord>(
        device, capacity, markedOnly, road,
        [](CSqlManager& reader, OfflinePluRecord& r, int& key) { return reader.ReadOfflinePlu(r, key); },
        [device](const OfflinePluRecord& r) { return device->SendPlu(r); });
}

bool CSqlManager::SendOfflineClients(ICashReg* device, int capacity, bool markedOnly, bool clearMarks,
                                     std::vector<int>* delivered) {
    if (!device) return false;
    OfflineRoad road;
    road.countAll = SqlText::CountOfflineClients(Dialect(), device->eqId, false);
    road.countMarked = SqlText::CountOfflineClients(Dialect(), device->eqId, true);
    road.select = SqlText::SelectOfflineClients(device->eqId, markedOnly);
    road.tooMany = kErrTooManyClients;
    road.message = "Ошибка. Количество кодов клиентов превышает максимально возможное.";
    road.table = "offlineclient";
    road.key = "clientId";
    road.clearMarks = clearMarks;
    road.delivered = delivered;
    return RunOfflineRoad<OfflineClientRecord>(
        device, capacity, markedOnly, road,
        [](CSqlManager& reader, OfflineClientRecord& r, int& key) {
            r.npp = int32_t(reader.Int(1));
            reader.Text(2, r.code, 13);
            reader.Text(3, r.clientName, 40);
            reader.Double(4, r.discount);
            reader.Double(5, r.credit);
            reader.Text(6, r.track2, 40);
            key = int(reader.Int(7));
            return true;
        },
        [device](const OfflineClientRecord& r) { return device->SendClient(r); });
}

bool CSqlManager::ReadTicketLines(const char* password, uint8_t ticketType, ICashReg* device, CSqlManager& lookups,
                                  std::vector<TicketLineRecord>& lines) {
    lines.clear();
    if (!device) return false;
    if (!Run(SqlText::SelectTicketLines(device->eqId))) {
        device->lastError = kErrSql;
        return false;
    }
    bool ok = true;
    while (ok && Fetch()) {
        TicketLineRecord line;
        line.npp = int32_t(Int(1));
        // A byte of the row that the database holds wider (no tinyint but SQL Server's stops at
        // 255) is refused, not cut: type 257 would print as a sale, department 258 as 2.
        const int64_t operationType = Int(2), department = Int(5), taxGroup = Int(10);
        if (operationType < 0 || operationType > UINT8_MAX || department < 0 || department > UINT8_MAX ||
            taxGroup < 0 || taxGroup > UINT8_MAX) {
            device->lastError = kErrData;
            ok = false;
            break;
        }
        line.operationType = uint8_t(operationType);
        Text(3, line.plu, 18);
        Text(4, line.pluName, 60);
        line.department = uint8_t(department);
        Double(6, line.price);
        Double(7, line.q);
        Double(8, line.summa);
        line.ticketId = int32_t(Int(9));
        line.taxGroup = uint8_t(taxGroup);
        line.ticketType = ticketType;
        line.password = std::string(CutTo(SqlValue(password), 10));
        line.connection = &lookups;
        if (!line.plu.empty()) {
            PluRecord goods;
            if (!lookups.GetPlu(line.plu.c_str(), device->sectionId.c_str(), &line.q, &goods)) {
                device->lastError = kErrSql;
                ok = false;
                break;
            }
            if (!goods.plu.empty()) {
                line.plu = goods.plu;
                if (line.pluName.empty()) line.pluName = goods.pluName;
                if (line.price == 0) line.price = goods.salePrice;
                if (line.q == 0) line.q = 1;
                if (line.summa == 0) line.summa = line.q * line.price;
                if (line.department == 0) line.department = goods.department;
                if (line.taxGroup == 0) line.taxGroup = goods.taxGroup;
            }
        }
        if (line.department == 0) line.department = 1;
        lines.push_back(std::move(line));
    }
    CloseCursor();
    if (!ok) lines.clear();
    return ok;
}

bool CSqlManager::PrintTicketRows(const char* password, uint8_t ticketType, ICashReg* device) {
    // The goods look-ups need a connection of their own: this one's statement holds the lines.
    CSqlManager lookups;
    std::vector<TicketLineRecord> lines;
    if (!ReadTicketLines(password, ticketType, device, lookups, lines)) return false;
    for (const TicketLineRecord& line : lines)
        if (!device->PrintTicketLine(line)) return false;
    return true;
}

bool CSqlManager::ReadLabels(ICashReg* device, std::vector<QueuedLabel>& labels) {
    if (!Run(SqlText::SelectLabels(Dialect(), device->eqId))) {
        device->lastError = kErrSql;
        return false;
    }
    bool broken = false;
    std::string unread;   // the first row's value that does not read
    while (Fetch()) {
        QueuedLabel queued;
        LabelRecord& label = queued.label;
        long id = 0, day = 0, month = 0, year = 0;
        Text(2, label.plu, 18);
        Text(3, label.info, 1024);
        // Another program may have written the numbers (SQLite keeps any text in them): each is
        // read whole and strictly, never in part, wrapped or as 0.
        std::string priceText, copiesText;
        long long copies = 0;
        const bool priceRead = Text(4, priceText) && ::ReadSum(priceText, label.price);
        const bool copiesRead = WholeIn(5, INT32_MIN, INT32_MAX, copies, copiesText) && !copiesText.empty();
        for (const auto& [read, what, value, allowed] :
             {std::tuple{priceRead, "цены", &priceText, "число"},
              std::tuple{copiesRead, "количества", &copiesText, "целое число от -2147483648 до 2147483647"}}) {
            if (read) continue;
            const std::string text = Format("Этикетка товара %s: недопустимое значение %s \"%s\", допустимо %s",
                                            label.plu.c_str(), what, value->c_str(), allowed);
            LogPrint("[%s] %s", device->GetName().c_str(), text.c_str());
            if (unread.empty()) unread = text;
        }
        label.q = std::max<int32_t>(1, int32_t(copies));
        Long(6, day);
        Long(7, month);
        Long(8, year);
        label.bestBefore = DateText(year, month, day);
        SplitLabelText(label);
        Long(9, id);
        queued.id = int(id);
        labels.push_back(std::move(queued));
        // A test breaks the read here, between two rows, as a fetch that fails.
        if (FaultPoint("labels.read")) {
            broken = true;
            break;
        }
    }
    // A read that broke off is no queue: printed and taken off, its part would go and the rest wait.
    broken = broken || FetchFailed();
    CloseCursor();
    if (broken) {
        labels.clear();
        device->lastError = kErrSql;
        return false;
    }
    // A batch with a row that does not read prints none of it; the rows stay for a mend.
    if (!unread.empty()) {
        labels.clear();
        device->lastError = kErrData;
        device->refusedRow = unread;
        return false;
    }
    return true;
}

namespace {

bool CheckLabels(ICashReg& device, const std::vector<CSqlManager::QueuedLabel>& labels) {
    // Every misfit is checked and logged by its goods, so that one look at the log names them
    // all; the reply names the first.
    std::optional<std::tuple<int, std::string, std::string>> first;
    for (const CSqlManager::QueuedLabel& queued : labels)
        if (!device.CheckLabel(queued.label) && !first)
            first.emplace(device.lastError, device.refusedCode, device.refusedWhat);
    if (!first) return true;
    std::tie(device.lastError, device.refusedCode, device.refusedWhat) = *first;
    return false;
}

}  // namespace

bool CSqlManager::PrintLabelRows(ICashReg* device) {
    if (!device) return false;
    // Labels an earlier run printed but could not take off the queue go now, before anything is
    // printed: they are not printed again.
    if (!m_labelsPrinted.empty()) {
        if (!RunAll(SqlText::DeleteLabels(device->eqId, m_labelsPrinted))) {
            device->lastError = kErrSql;
            return false;
        }
        m_labelsPrinted.clear();
    }
    int total = 0;
    if (!RoadCount(SqlText::CountLabels(Dialect(), device->eqId), -1, device, 0, "", total)) return false;
    std::vector<QueuedLabel> labels;
    if (!ReadLabels(device, labels)) return false;
    // A run prints all its labels or, when one cannot go as it stands, none: the queue stays as
    // it was and nothing is printed twice when the misfit is mended.
    if (!CheckLabels(*device, labels)) return false;
    total = int(labels.size());
    int done = 0;
    for (const QueuedLabel& queued : labels) {
        if (!device->PrintLabel(queued.label)) return false;
        FaultPoint("labels.printed");   // a test stops the run between a label printed and its removal
        // Each label leaves the queue as soon as it is printed: whatever stops the run later, it
        // is not printed again. Labels queued while the run prints stay for the next one.
        if (!RunAll(SqlText::DeleteLabels(device->eqId, {queued.id}))) {
            m_labelsPrinted.push_back(queued.id);
            LogPrint("[%s] Этикетка товара %s напечатана, но не удалена из очереди.", device->GetName().c_str(),
                     queued.label.plu.c_str());
            device->lastError = kErrSql;
            return false;
        }
        if (!SendProgress(device->connection, ++done, total)) {
            device->lastError = kErrSocket;
            return false;
        }
    }
    return true;
}

void CSqlManager::SplitLabelText(LabelRecord& label) {
    const std::string_view text = label.info;
    size_t start = 0;
    for (size_t line = 0; line < LabelRecord::kLines; ++line) {
        const size_t cr = text.find('\r', start);
        const std::string_view piece = text.substr(start, cr == std::string_view::npos ? std::string_view::npos : cr - start);
        label.lines[line] = std::string(CutTo(piece, LabelRecord::kLineWidth));
        if (cr == std::string_view::npos) break;
        start = cr + 1;
    }
}
