/*
 * Writes the request records as JSON and reads the answer records back. Writers round money, rates
 * and quantities on the way out and leave out most empty optional members, with nested records
 * written by their own to_json. Readers reset the record, then take the keys they know through
 * small typed helpers that throw on a wrong kind. JsonBody turns a finished request into the text
 * to send.
 */
#include "server/external/oplati/oplati_records.h"

#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "common/money.h"
#include "server/devkit/json_number.h"
#include "server/external/oplati/oplati_error.h"

double RoundMoney(double v) { return double(MoneyUnitsAt(v, 2)) / 100; }
// Scales to thousandths, rounds to a whole number and scales back: 0.0625 becomes 62.5, then 63,
// then 0.063, and -0.0625 gives -0.063.
double RoundQuantity(double v) { return double(std::llround(v * 1000)) / 1000; }

namespace {

using nlohmann::json;

[[noreturn]] void WrongKind(const char* key) { throw std::invalid_argument(std::string("wrong JSON kind: ") + key); }

// The pointer refers into j, so it holds only while j lives unchanged. A key holding JSON null is
// found, not treated as absent, so Text, Double and Bool refuse it.
const json* Find(const json& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

void Text(const json& j, const char* key, std::u16string& out) {
    if (auto v = Find(j, key)) {
        if (!v->is_string()) WrongKind(key);
        out = Utf8ToWide(v->get_ref<const std::string&>());
    }
}

// Integer members take any number that fits them, a fraction cut toward zero as the service's
// records say; ints also take a boolean. Anything else is a wrong answer.
template <class T>
void Integer(const json& j, const char* key, T& out) {
    auto v = Find(j, key);
    if (!v) return;
    // The boolean branch exists only in the int version; for int64_t the value goes straight to
    // JsonInteger.
    if constexpr (std::is_same_v<T, int>) {
        if (v->is_boolean()) {
            out = v->get<bool>() ? 1 : 0;
            return;
        }
    }
    if (!devkit::JsonInteger(*v, out, devkit::JsonFraction::Cut)) WrongKind(key);
}

void Int(const json& j, const char* key, int& out) { Integer(j, key, out); }
void Int64(const json& j, const char* key, int64_t& out) { Integer(j, key, out); }

void Double(const json& j, const char* key, double& out) {
    auto v = Find(j, key);
    if (!v) return;
    // Whole and fractional JSON numbers both pass, so 5 and 5.0 read alike, while the string "5"
    // is refused.
    if (!v->is_number()) WrongKind(key);
    out = v->get<double>();
}

void Bool(const json& j, const char* key, bool& out) {
    auto v = Find(j, key);
    if (!v) return;
    if (!v->is_boolean()) WrongKind(key);
    out = v->get<bool>();
}

void PutText(json& j, const char* key, const std::u16string& v) { j[key] = WideToUtf8(v); }
// Omits the key for an empty text, where PutText would write "".
void PutOptional(json& j, const char* key, const std::u16string& v) {
    if (!v.empty()) PutText(j, key, v);
}
template <class T>
void PutList(json& j, const char* key, const std::vector<T>& v) {
    if (!v.empty()) j[key] = v;
}

}  // namespace

void to_json(json& j, const OplatiTax& r) {
    j = json{{"type", r.type}, {"rate", RoundMoney(r.rate)}, {"sum", RoundMoney(r.sum)}};
}

void to_json(json& j, const OplatiModifier& r) {
    j = json{{"type", r.type}, {"sum", RoundMoney(r.sum)}};
    PutOptional(j, "name", r.name);
    // The test looks at the unrounded rate: exactly 0 drops the key, while 0.004 still writes it,
    // rounded to zero.
    if (r.rate != 0) j["rate"] = RoundMoney(r.rate);
}

void to_json(json& j, const OplatiItem& r) {
    j = json{{"type", r.type}, {"quantity", RoundQuantity(r.quantity)}, {"price", RoundMoney(r.price)},
             {"cost", RoundMoney(r.cost)}};
    PutText(j, "name", r.name);
    PutOptional(j, "barcode", r.barcode);
    PutOptional(j, "unit", r.unit);
    PutList(j, "taxes", r.taxes);
    PutList(j, "modifiers", r.modifiers);
}

void to_json(json& j, const OplatiPaymentLine& r) {
    j = json{{"type", r.type}, {"sum", RoundMoney(r.sum)}};
    PutOptional(j, "name", r.name);
}

void to_json(json& j, const OplatiDetails& r) {
    // The items key starts as an empty array so that it is present even without items, unlike
    // payments and taxes, which PutList drops when empty.
    j = json{{"items", json::array()}, {"amountTotal", RoundMoney(r.amountTotal)}};
    for (const auto& item : r.items) j["items"].push_back(item);
    PutOptional(j, "receiptNumber", r.receiptNumber);
    PutOptional(j, "cashierName", r.cashierName);
    PutList(j, "payments", r.payments);
    PutList(j, "taxes", r.taxes);
    PutOptional(j, "footerInfo", r.footerInfo);
}

void to_json(json& j, const OplatiPaymentRequest& r) {
    j = json{{"sum", RoundMoney(r.sum)}, {"details", r.details}};
    PutText(j, "orderNumber", r.orderNumber);
    PutOptional(j, "authCode", r.authCode);
    PutOptional(j, "regNum", r.regNum);
    PutOptional(j, "shift", r.shift);
    // A session id of 0 stands for no session and is not sent.
    if (r.sessionId != 0) j["sessionId"] = r.sessionId;
    PutOptional(j, "description", r.description);
}

// The id of the payment being reversed is not part of this body; CreateReversal takes it as a
// separate argument.
void to_json(json& j, const OplatiReversalRequest& r) {
    j = json{{"sum", RoundMoney(r.sum)}, {"details", r.details}};
    PutText(j, "orderNumber", r.orderNumber);
    PutOptional(j, "regNum", r.regNum);
    PutOptional(j, "shift", r.shift);
    PutOptional(j, "description", r.description);
}

void from_json(const json& j, OplatiPayment& r) {
    // The reset keeps values of an earlier answer out. An answer that is not an object leaves
    // these defaults without throwing. If a later key throws, the members read before it stay
    // filled, so r is not to be used after an exception.
    r = OplatiPayment();
    if (!j.is_object()) return;
    Int64(j, "paymentId", r.paymentId);
    Int(j, "paymentType", r.paymentType);
    Double(j, "sum", r.sum);
    Int(j, "status", r.status);
    Text(j, "createdDate", r.createdDate);
    Text(j, "paidDate", r.paidDate);
    Text(j, "orderNumber", r.orderNumber);
}

void from_json(const json& j, OplatiDemandAnswer& r) {
    r = OplatiDemandAnswer();
    if (!j.is_object()) return;
    Text(j, "pin", r.pin);
    Text(j, "dynamicQR", r.dynamicQR);
    Int(j, "sessionId", r.sessionId);
}

void from_json(const json& j, OplatiLoyaltyProgram& r) {
    r = OplatiLoyaltyProgram();
    if (!j.is_object()) return;
    Int(j, "programId", r.programId);
    Text(j, "name", r.name);
    Text(j, "openDate", r.openDate);
    Text(j, "closeDate", r.closeDate);
}

void from_json(const json& j, OplatiLoyaltyCard& r) {
    r = OplatiLoyaltyCard();
    if (!j.is_object()) return;
    Int64(j, "cardId", r.cardId);
    Text(j, "cardNumber", r.cardNumber);
    if (auto v = Find(j, "loyaltyProgram")) {
        // Checked here because the program's own from_json accepts a non-object quietly and would
        // leave an empty program.
        if (!v->is_object()) WrongKind("loyaltyProgram");
        r.loyaltyProgram = v->get<OplatiLoyaltyProgram>();
    }
}

void from_json(const json& j, OplatiConsumerStatus& r) {
    r = OplatiConsumerStatus();
    if (!j.is_object()) return;
    Bool(j, "isConsumerReady", r.isConsumerReady);
    if (auto v = Find(j, "loyaltyCards")) {
        if (!v->is_array()) WrongKind("loyaltyCards");
        // Cards keep the order of the answer. An element that is not an object is not refused but
        // becomes a card with default values, as the card's from_json returns early.
        for (const auto& card : *v) r.loyaltyCards.push_back(card.get<OplatiLoyaltyCard>());
    }
}

// The -1 gives one line without spaces, and false keeps non-ASCII characters unescaped. The
// replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would throw
// while the request is being built.
std::string JsonBody(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
