/*
 * Lays out the printed lists of clients, discounts, goods, device contents, equipment and events.
 * Each constructor hands the base a table from field names to rowset columns and print kinds, and
 * the base has the rows in its file before the constructor's body places the title, headings and
 * detail cells. Most layouts use one column list for headings and details, so the two line up.
 * Cells and values meet by field name: a name absent from the field table prints nothing. Reports
 * whose values need a mark or words instead of plain formatting override GetFieldText.
 */
#include "manager/reports/table_reports.h"

#include <QSysInfo>

namespace {
// In millimetres, like the right edges in the column lists. Each layout's last column ends exactly
// at its page's width, so no vertical line is drawn at the outer edge. A report that changes its
// page constant must change the width, and the edges, with it.
constexpr double kPortrait = 190, kLandscape = 270;
constexpr std::int16_t kPortraitPage = 1, kLandscapePage = 2;
using T = ReportText;
}  // namespace

// ------------------------------------------------------------------ clients and discounts

CReportClient::CReportClient(CTableClient& rs)
    : CRowsetReport(rs,
                    {{"code", CTableClient::kCode, T::Text},
                     {"clientName", CTableClient::kClientName, T::Text},
                     {"discount", CTableClient::kDiscount, T::Number, 2},
                     {"credit", CTableClient::kCredit, T::Number, 2},
                     {"accumSumma", CTableClient::kAccumSumma, T::Number, 2},
                     {"prim", CTableClient::kPrim, T::Text}},
                    kLandscapePage) {
    // If reading the rows throws, control never gets here and no band is filled.
    AddTitle(QStringLiteral("Список клиентов"), 0, kLandscape);
    // Only right edges are given, so a column's width is the difference from its neighbour: the
    // name runs from 30 to 115, 85 mm. Moving one edge resizes the columns on both sides of it.
    const std::vector<ReportColumn> columns = {{"Код клиента", "code", 30, DT_RIGHT},
                                               {"Название клиента", "clientName", 115, DT_LEFT},
                                               {"Скидка", "discount", 130, DT_RIGHT},
                                               {"Кредит", "credit", 155, DT_RIGHT},
                                               {"Сумма", "accumSumma", 180, DT_RIGHT},
                                               {"Примечание", "prim", 270, DT_LEFT}};
    AddHeadings(columns, 5, kLandscape);
    AddDetail(columns, 5, kLandscape, true);
}

// The date and time limits are four separate fields: Date prints only the day, month and year of
// its column, Time only the clock part. A limit that is null leaves its cell empty.
CReportClientDiscount::CReportClientDiscount(CTableClientDiscount& rs)
    : CRowsetReport(rs,
                    {{"discount", CTableClientDiscount::kDiscount, T::Number, 2},
                     {"code", CTableClientDiscount::kCode, T::Text},
                     {"summa", CTableClientDiscount::kSumma, T::Number, 2},
                     {"dateFrom", CTableClientDiscount::kDateFrom, T::Date},
                     {"dateTo", CTableClientDiscount::kDateTo, T::Date},
                     {"timeFrom", CTableClientDiscount::kTimeFrom, T::Time},
                     {"timeTo", CTableClientDiscount::kTimeTo, T::Time}},
                    kPortraitPage) {
    AddTitle(QStringLiteral("Список скидок (надбавок) клиентов"), 0, kPortrait);
    // The printed order is the order of this list. The field table above may be ordered
    // differently, because fields are found by name.
    const std::vector<ReportColumn> columns = {{"Скидка", "discount", 20, DT_RIGHT},
                                               {"Код клиента", "code", 65, DT_RIGHT},
                                               {"Сумма", "summa", 100, DT_RIGHT},
                                               {"Дата с", "dateFrom", 125, DT_CENTER},
                                               {"Дата по", "dateTo", 150, DT_CENTER},
                                               {"Время с", "timeFrom", 170, DT_CENTER},
                                               {"Время по", "timeTo", 190, DT_CENTER}};
    AddHeadings(columns, 5, kPortrait);
    // Rows are 4 mm high against 5 mm for the headings, and each draws only its bottom rule.
    AddDetail(columns, 4, kPortrait, false);
}

// Quantities print with three decimals and sums with two. The department goes through Byte, so its
// text lies between 0 and 255.
CReportDiscount::CReportDiscount(CTableDiscounts& rs)
    : CRowsetReport(rs,
                    {{"discount", CTableDiscounts::kDiscount, T::Number, 2},
                     {"sectionId", CTableDiscounts::kSectionId, T::Text},
                     {"plu", CTableDiscounts::kPlu, T::Text},
                     {"price", CTableDiscounts::kPrice, T::Number, 2},
                     {"department", CTableDiscounts::kDepartment, T::Byte},
                     {"q", CTableDiscounts::kQ, T::Number, 3},
                     {"summa", CTableDiscounts::kSumma, T::Number, 2},
                     {"dateFrom", CTableDiscounts::kDateFrom, T::Date},
                     {"dateTo", CTableDiscounts::kDateTo, T::Date},
                     {"timeFrom", CTableDiscounts::kTimeFrom, T::Time},
                     {"timeTo", CTableDiscounts::kTimeTo, T::Time}},
                    kLandscapePage) {
    AddTitle(QStringLiteral("Список скидок (надбавок) товаров"), 0, kLandscape);
    const std::vector<ReportColumn> columns = {
        {"Скидка", "discount", 20, DT_RIGHT},    {"Секция", "sectionId", 35, DT_RIGHT},
        {"Код товара", "plu", 75, DT_RIGHT},     {"Цена", "price", 105, DT_RIGHT},
        {"Отдел", "department", 120, DT_RIGHT},  {"Кол-во", "q", 145, DT_RIGHT},
        {"Сумма", "summa", 180, DT_RIGHT},       {"Дата с", "dateFrom", 205, DT_CENTER},
        {"Дата по", "dateTo", 230, DT_CENTER},   {"Время с", "timeFrom", 250, DT_CENTER},
        {"Время по", "timeTo", 270, DT_CENTER}};
    AddHeadings(columns, 5, kLandscape);
    AddDetail(columns, 4, kLandscape, false);
}

// ------------------------------------------------------------------ goods and device lists

CReportPlu::CReportPlu(CTablePlu& rs)
    : CRowsetReport(rs,
                    {{"sectionId", CTablePlu::kSectionId, T::Text},
                     {"plu", CTablePlu::kPlu, T::Text},
                     {"pluName", CTablePlu::kPluName, T::Text},
                     {"price", CTablePlu::kPrice, T::Number, 2},
                     {"department", CTablePlu::kDepartment, T::Byte},
                     {"discount", CTablePlu::kDiscount, T::Number, 2},
                     {"q", CTablePlu::kQ, T::Number, 3},
                     {"sq", CTablePlu::kSq, T::Number, 3},
                     {"dq", CTablePlu::kDq, T::Number, 3},
                     {"lockPlu", CTablePlu::kLockPlu, T::Integer}},
                    kPortraitPage) {
    // This layout has two lines a row, which AddHeadings and AddDetail cannot draw, so only the
    // title comes from the shared helpers.
    AddTitle(QStringLiteral("Список товаров"), 0, kPortrait);
    // Two lines a row: the name above a rule at 4 mm, the values below; section and code span
    // both lines.
    const std::vector<ReportColumn> values = {
        {"Цена", "price", 80, DT_RIGHT}, {"Отдел", "department", 95, DT_CENTER}, {"Скидка", "discount", 115, DT_RIGHT},
        {"Кол-во", "q", 140, DT_RIGHT},  {"Дискр", "sq", 160, DT_RIGHT},         {"Допуск", "dq", 180, DT_RIGHT},
        {"Блок", "lockPlu", 190, DT_CENTER}};
    // Draws the same grid for both bands, with labels for the headings and fields for the rows, so
    // the two cannot drift apart. With h = 8 the price cell runs from 50 to 80 across and from 4
    // to 8 down, under the name cell, which runs from 50 to 190 across and from 0 to 4 down.
    auto bothLines = [&](CReportBand& band, bool heading, double h) {
        const ReportColumn spanning[] = {{"Секция", "sectionId", 15, DT_CENTER}, {"Код товара", "plu", 50, DT_CENTER}};
        double left = 0;
        for (const ReportColumn& c : spanning) {
            // The line drawn at 50 is also the left border of the name and of the price, which is
            // why neither draws one there.
            band.AddLine(c.right, 0, c.right, h);
            if (heading)
                band.AddLabel(left, 0, c.right, h, QString::fromUtf8(c.heading), DT_CENTER, {}, 4, true, false);
            else
                band.AddField(left, 0, c.right, h, QString::fromUtf8(c.field), c.align, {}, 4, false, false);
            left = c.right;
        }
        // The rule between the two lines is solid in the headings and dotted in the rows, which
        // sets it apart from the solid rule that ends a row.
        band.AddLine(50, 4, 190, 4, 0, heading ? PS_SOLID : PS_DOT);
        if (heading)
            band.AddLabel(50, 0, 190, 4, QStringLiteral("Название товара"), DT_CENTER, {}, 4, true, false);
        else
            band.AddField(50, 0, 190, 4, QStringLiteral("pluName"), DT_LEFT, {}, 4, false, false);
        // Must equal the right edge of the last spanning column. If the code column is widened,
        // this 50 and those in the name cell and its rule change together.
        left = 50;
        for (const ReportColumn& c : values) {
            // The inner lines start at 4 so that they do not cut through the name above.
            if (c.right < kPortrait) band.AddLine(c.right, 4, c.right, h);
            if (heading)
                band.AddLabel(left, 4, c.right, h, QString::fromUtf8(c.heading), DT_CENTER, {}, 4, true, false);
            else
                band.AddField(left, 4, c.right, h, QString::fromUtf8(c.field), c.align, {}, 4, false, false);
            left = c.right;
        }
    };
    // The outer rules are drawn here because bothLines adds only the inner ones. The 8 must match
    // the height passed to it.
    m_pageHeader.AddLine(0, 0, kPortrait, 0);
    m_pageHeader.AddLine(0, 8, kPortrait, 8);
    bothLines(m_pageHeader, true, 8);
    m_detail.AddLine(0, 8, kPortrait, 8);
    bothLines(m_detail, false, 8);
}

// The base returns an empty text for null before any formatting, so the X for a missing discount
// has to be decided here. The other columns come out as they would from the base.
QString CReportPlu::GetFieldText(const QString& fieldName, int row) {
    const ReportField* def = Find(fieldName);
    if (!def) return {};
    const FieldValue* v = Value(row, def->column);
    const bool null = !v || v->null;
    // A mark rather than the number: any value other than 0 prints X, while 0 and null leave the
    // cell empty.
    if (def->column == CTablePlu::kLockPlu) return !null && v->i != 0 ? QStringLiteral("X") : QString();
    // No discount of its own is printed as X; a discount of 0 prints 0.
    if (def->column == CTablePlu::kDiscount && null) return QStringLiteral("X");
    return null ? QString() : Format(*v, *def);
}

CReportOfflinePlu::CReportOfflinePlu(CTableOfflinePlu& rs)
    : CRowsetReport(rs,
                    {{"npp", CTableOfflinePlu::kNpp, T::Integer},
                     {"plu", CTableOfflinePlu::kPlu, T::Text},
                     {"pluName", CTableOfflinePlu::kPluName, T::Text},
                     {"price", CTableOfflinePlu::kPrice, T::Number, 2},
                     {"department", CTableOfflinePlu::kDepartment, T::Byte},
                     {"q", CTableOfflinePlu::kQ, T::Number, 3},
                     {"bDate", CTableOfflinePlu::kBDate, T::Date}},
                    kPortraitPage) {
    AddTitle(QStringLiteral("Список товаров переданных в устройство"), 0, kPortrait);
    // The name takes the widest column, 36 to 124, and the seven columns together fill the 190 mm.
    const std::vector<ReportColumn> columns = {{"№п/п", "npp", 10, DT_RIGHT},
                                               {"Код товара", "plu", 36, DT_RIGHT},
                                               {"Название товара", "pluName", 124, DT_LEFT},
                                               {"Цена", "price", 144, DT_RIGHT},
                                               {"Отд", "department", 151, DT_CENTER},
                                               {"Кол-во", "q", 171, DT_RIGHT},
                                               {"Годен до", "bDate", 190, DT_RIGHT}};
    AddHeadings(columns, 5, kPortrait);
    AddDetail(columns, 4, kPortrait, false);
}

CReportOfflineClient::CReportOfflineClient(CTableOfflineClient& rs)
    : CRowsetReport(rs,
                    {{"npp", CTableOfflineClient::kNpp, T::Integer},
                     {"code", CTableOfflineClient::kCode, T::Text},
                     {"clientName", CTableOfflineClient::kClientName, T::Text},
                     {"discount", CTableOfflineClient::kDiscount, T::Number, 2},
                     {"credit", CTableOfflineClient::kCredit, T::Number, 2}},
                    kPortraitPage) {
    AddTitle(QStringLiteral("Список клиентов переданных в устройство"), 0, kPortrait);
    // The strip right of the credit has neither heading nor field: an empty last column.
    const std::vector<ReportColumn> columns = {{"№п/п", "npp", 10, DT_RIGHT},
                                               {"Код клиента", "code", 36, DT_RIGHT},
                                               {"Название клиента", "clientName", 124, DT_LEFT},
                                               {"Скидка", "discount", 144, DT_RIGHT},
                                               {"Кредит", "credit", 171, DT_RIGHT},
                                               {nullptr, nullptr, 190, DT_LEFT}};
    // For the empty column the heading is skipped, but the line at 171 is still drawn, since 171
    // is less than 190, and the horizontal rules run on to the full width.
    AddHeadings(columns, 5, kPortrait);
    AddDetail(columns, 4, kPortrait, false);
}

// ------------------------------------------------------------------ equipment and events

QString CReportEquipment::ComputerName() { return QSysInfo::machineHostName().left(100).toUpper(); }

// The model field is listed as Integer only to tie its name to the type column; GetFieldText turns
// the number into the model's name.
CReportEquipment::CReportEquipment(CTableEquipment& rs, ModelNameFn modelName, const QString& computerName)
    : CRowsetReport(rs,
                    {{"eqId", CTableEquipment::kEqId, T::Integer},
                     {"model", CTableEquipment::kEqType, T::Integer},
                     {"prim", CTableEquipment::kPrim, T::Text},
                     {"port", CTableEquipment::kPortNumber, T::Text}},
                    kPortraitPage),
      m_modelName(std::move(modelName)) {
    AddTitle(QStringLiteral("Список оборудования,"), 0, kPortrait);
    // A title line is 6 mm high, so the second one starts at 6, right under the first.
    AddTitle(QStringLiteral("подключенного к серверу \"%1\"").arg(computerName), 6, kPortrait);
    const std::vector<ReportColumn> columns = {{"ID", "eqId", 15, DT_CENTER},
                                               {"Модель", "model", 80, DT_LEFT},
                                               {"Примечание", "prim", 170, DT_LEFT},
                                               {"Порт", "port", 190, DT_CENTER}};
    AddHeadings(columns, 5, kPortrait);
    AddDetail(columns, 5, kPortrait, false);
}

// Matches on the column and not the name, so any field tied to the type column prints a model
// name.
QString CReportEquipment::GetFieldText(const QString& fieldName, int row) {
    const ReportField* def = Find(fieldName);
    if (def && def->column == CTableEquipment::kEqType) {
        const FieldValue* v = Value(row, def->column);
        if (!v) return {};
        // A null type counts as type 0 and is still looked up; only a row that cannot be read
        // gives an empty text. Without a naming function the number itself is printed, so null
        // then gives "0".
        int type = v->null ? 0 : static_cast<int>(v->i);
        return m_modelName ? m_modelName(type) : QString::number(type);
    }
    // Unknown names end up here too, and the base answers them with an empty text.
    return CRowsetReport::GetFieldText(fieldName, row);
}

// Two columns serve two fields each. An event of 5 March 2024 at 14:07:30 prints 05.03.2024 under
// the date and 14:07 under the time; the event type gives both its number and its description.
CReportEvents::CReportEvents(CTableEvents& rs)
    : CRowsetReport(rs,
                    {{"eventDate", CTableEvents::kEventDate, T::Date},
                     {"eventTime", CTableEvents::kEventDate, T::HourMinute},
                     {"factoryNumber", CTableEvents::kFactoryNumber, T::Text},
                     {"eqId", CTableEvents::kEqId, T::Integer},
                     {"eventType", CTableEvents::kEventType, T::Byte},
                     {"eventDescr", CTableEvents::kEventType, T::Byte}},
                    kPortraitPage) {
    AddTitle(QStringLiteral("Список событий"), 0, kPortrait);
    const std::vector<ReportColumn> columns = {{"Дата", "eventDate", 20, DT_CENTER},
                                               {"Время", "eventTime", 35, DT_CENTER},
                                               {"Зав. номер", "factoryNumber", 56, DT_RIGHT},
                                               {"ИД", "eqId", 70, DT_RIGHT},
                                               {"Тип", "eventType", 80, DT_CENTER},
                                               {"Описание события", "eventDescr", 190, DT_LEFT}};
    AddHeadings(columns, 5, kPortrait);
    AddDetail(columns, 5, kPortrait, true);
}

// Only type 3 uses the ticket. It is trimmed because rowset text arrives as stored, with its
// padding: " 125 " ends the sentence as "№ 125". Types without a case give an empty description.
QString CReportEvents::Description(int eventType, const QString& ticket) {
    switch (eventType) {
    case 1: return QStringLiteral("Отмена или сторно в незакрытом чеке");
    case 2: return QStringLiteral("Аннулирование незакрытого чека");
    case 3: return QStringLiteral("Ошибка суммы по чеку № ") + ticket.trimmed();
    default: return {};
    }
}

QString CReportEvents::GetFieldText(const QString& fieldName, int row) {
    // Has to come before the base call, which would print the type's number for this field. Case
    // is ignored here as it is in Find.
    if (fieldName.compare(QLatin1String("eventDescr"), Qt::CaseInsensitive) != 0)
        return CRowsetReport::GetFieldText(fieldName, row);
    // Asks for columns directly, because the ticket number has no entry in the field table. That
    // works since Spool keeps every value of a row, not only the printed ones.
    const FieldValue* type = Value(row, CTableEvents::kEventType);
    if (!type || type->null) return {};
    // The pointer in type stays good across this call: the same row is already loaded, so Value
    // leaves m_row as it is. Asking for another row here would overwrite what type points to.
    const FieldValue* ticket = Value(row, CTableEvents::kTicketNumber);
    // A null or unreadable ticket becomes an empty string, so the description of type 3 then ends
    // after the number sign.
    return Description(static_cast<int>(type->i), ticket && !ticket->null ? ReportString(ticket->s) : QString());
}
