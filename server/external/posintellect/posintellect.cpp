/*
 * Turns one receipt event into a block of XML lines. The event code selects the elements, and the
 * function number sent is that code plus 50, so a sale, code 3, goes out as 53. The sign of the
 * sum chooses the wording for discounts, payments and cash movements. Record texts and the goods
 * name are escaped on the way in, while fixed captions and numbers are inserted directly. No state
 * is kept between calls.
 */
#include "server/external/posintellect/posintellect.h"

#include "common/format.h"
#include "server/devkit/device_text.h"
#include "server/devkit/video_events.h"
#include "common/money.h"

namespace {

std::string Money(const char* element, double value, bool penny) {
    return Format("<%s>%s</%s>\r\n", element, PennyMoneyText(value, penny).c_str(), element);
}

// Adds the tags only: the text is inserted as given, so a caller passing record data must escape
// it first.
std::string Element(const char* element, const std::string& text) {
    return Format("<%s>", element) + text + Format("</%s>\r\n", element);
}

}  // namespace

std::string PosIntellectText(const std::string& text) { return devkit::XmlText(text, true); }

std::string BuildPosIntellectBlock(int code, const HistoryRecord& r, bool penny, const std::string& itemName) {
    std::string b = "<TransactionBlock>\r\n";
    // Appends to the block under construction, so it has to be called before the case adds its own
    // elements for the number and name to lead.
    auto function = [&](int number, const char* name) {
        b += Format("<FunctionNumber>%d</FunctionNumber>\r\n", number);
        b += Element("FunctionName", name);
    };
    // Zero is not below, so a sum of 0 gets the wording of a surcharge, a payment or a deposit.
    const bool below = r.summa < 0;
    switch (code) {
    case 1: function(51, "Начало чека"); break;
    case 2:
        function(52, "Чек возврата");
        b += "<return>1</return>\r\n";
        break;
    case 3:
        function(53, "Продажа товара");
        b += Element("item_id", PosIntellectText(r.plu));
        b += Element("item_name", PosIntellectText(itemName));
        b += Money("item_price", r.price, penny);
        // Always three decimals, whatever the penny setting: 1.5 is sent as 1.500.
        b += Format("<item_quantity>%.3f</item_quantity>\r\n", r.q);
        b += Money("item_total", r.summa, penny);
        b += Format("<ItemDepartment>%u</ItemDepartment>\r\n", unsigned(r.department));
        break;
    case 4:
        function(54, below ? "Скидка на позицию чека" : "Надбавка на позицию чека");
        b += Element("item_name", below ? "Скидка" : "Надбавка");
        b += "<item_quantity>0.000</item_quantity>\r\n";
        // Cut to 18 characters before escaping; cutting afterwards could split an escape sequence
        // and leave broken XML.
        b += Element("item_id", PosIntellectText(r.plu.substr(0, 18)));
        b += Money("item_total", r.summa, penny);
        // The same signed sum fills both elements, so a discount of 5 appears as a negative amount
        // in each.
        b += Money("item_discount", r.summa, penny);
        break;
    case 5: function(55, "Отмена или сторно позиции в чеке"); break;
    case 6:
        function(56, "Промежуточный итог");
        b += Money("TicketSumma", r.summa, penny);
        break;
    case 7:
        function(57, below ? "Скидка на итог по чеку" : "Надбавка на итог по чеку");
        b += Money("receipt_discount", r.summa, penny);
        break;
    case 8:
        function(58, below ? "Сдача" : "Оплата");
        b += Element("PaymentName", devkit::VideoPaymentName(r.paymentType));
        b += Money("receipt_amount", r.summa, penny);
        break;
    case 9:
        function(59, "Отмена чека");
        b += "<cancel>1</cancel>\r\n";
        break;
    case 10: {
        function(60, "Конец чека");
        b += Element("global", PosIntellectText(r.ticketNumber));
        const SysTime& t = r.hDate;
        // A record without a real date, its year 1900 or less, still sends the element, but empty.
        // Otherwise 5 March 2026 gives "05.03.2026 14:07:09".
        b += Element("date", t.year > 1900 ? Format("%02u.%02u.%04u %02u:%02u:%02u", t.day, t.month, t.year, t.hour,
                                                    t.minute, t.second)
                                           : std::string());
        b += Format("<user_id>%u</user_id>\r\n", unsigned(r.operatorId));
        break;
    }
    case 11:
        function(61, below ? "Выплата" : "Внесение");
        b += Element("item_name", below ? "Выплата" : "Внесение");
        b += "<item_quantity>0.000</item_quantity>\r\n";
        b += Money("item_total", r.summa, penny);
        break;
    case 12: function(62, "X - Отчет"); break;
    case 13: function(63, "Z - Отчет"); break;
    case 14: function(64, "Авторизация кассира"); break;
    case 15: function(65, "Авторизация клиента"); break;
    default: break;
    }
    return b + "</TransactionBlock>\r\n";
}
