// The register's requests: state, documents posted to "/cgi/chk", the journal, reports, clock,
// drawer and goods table.
#include <cmath>
#include <cstdio>

#include "common/text.h"
#include "common/money.h"
#include "server/devkit/json_number.h"
#include "server/registers/titan/titan.h"

using nlohmann::json;

namespace {

// For failures while a request is being built; a failure while an answer is read goes through
// TitanAnswerError instead.
std::u16string BuildError(const std::exception& e) { return u"Ошибка: " + TitanWidened(e.what()); }

// Runs one reading or building step; a JSON error becomes the text `describe` makes of it.
template <class Step>
bool Guarded(std::u16string& errorText, std::u16string (*describe)(const std::exception&), Step step) {
    // Whatever the step wrote before it threw stays written, so an output is complete only when
    // this returns true. errorText is left alone on success and may still hold an older message.
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        errorText = describe(e);
        return false;
    }
}

// Three bytes make four digits: "Man" is 0x4D616E, its 6-bit groups are 19, 22, 5, 46, giving
// "TWFu". The uint8_t casts matter: a char of 0x80 or more may be negative, and its sign bits
// would spill over the neighbouring groups.
std::string Base64(std::string_view bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size() since size() - 2 would wrap to a huge number for input under two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
    }
    // One byte is left over: "M" alone gives 19 and 16, hence "TQ==".
    if (i + 1 == bytes.size()) {
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
    }
    return out;
}

// A missing key reads as empty text, but a key holding something other than a string, or a `j`
// that is no object, throws; callers therefore run inside Guarded.
std::u16string Text(const json& j, const char* key) { return Utf8ToUtf16(j.value(key, std::string())); }

// The order counts: ReadDocument takes the first of these keys that the document holds.
const char* const kKinds[] = {"L", "Z1", "F", "R", "IO", "VD", "RO"};

// One journal document from its parsed JSON (an object, or an array holding it first); throws
// on what is no document.
void ReadDocument(const json& parsed, TitanDocument& doc) {
    // A null stand-by for the reference below. A bare number or an empty array ends up here, and
    // reading "UI" from null throws, which is how such input is refused.
    static const json none;
    const json& j = parsed.is_object() ? parsed : parsed.is_array() && !parsed.empty() ? parsed[0] : none;
    doc.id = devkit::JsonIntegerMember(j, "id", int32_t(0));
    doc.begId = devkit::JsonIntegerMember(j, "beg_id", int32_t(0));
    doc.no = devkit::JsonIntegerMember(j, "no", int32_t(0));
    doc.operId = devkit::JsonIntegerMember(j, "oper_id", int32_t(0));
    doc.pending = devkit::JsonIntegerMember(j, "Pending", int32_t(0));
    doc.datetime = devkit::JsonIntegerMember(j, "datetime", int64_t(0));
    doc.ui = Text(j, "UI");
    // With both "L" and "F" present the kind is "L". With none of the keys present doc.kind keeps
    // what the caller passed in, so pass a fresh document.
    for (const char* kind : kKinds) {
        if (j.contains(kind)) {
            doc.kind = TitanWidened(kind);
            break;
        }
    }
    const std::string kind = Utf16ToUtf8(doc.kind);
    // The key is tested first because operator[] on a const json has no defined result for a
    // missing key.
    doc.content = Utf8ToUtf16(j.contains(kind) ? j[kind].dump() : std::string("null"));
}

}  // namespace

// Goes through a whole number of units: 12.5 at 2 decimals is 1250 units, then 1250 / 100.0. Equal
// amounts thus give the same double, which the exact comparisons in AddSale and AddPayment rely
// on.
double CTitan::Round(double value, int decimals) {
    return double(MoneyUnitsAt(value, decimals)) / std::pow(10.0, decimals);
}

// kTitanOk means that a state was read, not that the register is free of errors: an error it
// reports beside a readable state goes into state.result and state.errorText. Callers have to look
// at both.
int CTitan::GetState(TitanState& state) {
    const std::u16string answer = Get(u"/cgi/state");
    // Searching at position 0 only makes this a prefix test. Such an answer is not JSON, so it
    // goes to CheckAnswer before any parsing.
    if (answer.rfind(u"Status:", 0) == 0) return CheckAnswer(answer);
    if (!ParseState(answer, state, lastErrorText)) return kTitanFailed;
    const int rc = CheckAnswer(answer);
    if (rc != kTitanOk) {
        state.result = rc;
        state.errorText = lastErrorText;
    }
    return kTitanOk;
}

// Fields are filled one after another, so a member that throws leaves the earlier ones already
// replaced. The key spelling, with its mixed case, is part of the protocol.
bool CTitan::ParseState(std::u16string_view answer, TitanState& state, std::u16string& errorText) {
    return Guarded(errorText, TitanAnswerError, [&] {
        const json j = ParseTitanJson(answer);
        state.model = Text(j, "model");
        state.name = Text(j, "name");
        state.serial = Text(j, "serial");
        state.time = devkit::JsonIntegerMember(j, "time", int64_t(0));
        state.ltime = devkit::JsonIntegerMember(j, "ltime", int64_t(0));
        state.chkId = devkit::JsonIntegerMember(j, "chkId", int32_t(0));
        state.jrnTime = devkit::JsonIntegerMember(j, "JrnTime", int64_t(0));
        state.currZ = devkit::JsonIntegerMember(j, "currZ", int32_t(0));
        state.isWrk = devkit::JsonIntegerMember(j, "IsWrk", int32_t(0));
        state.begSmen = devkit::JsonIntegerMember(j, "BegSmen", int32_t(0));
        state.fiscalization = devkit::JsonIntegerMember(j, "Fiscalization", int32_t(0));
        state.fskMode = devkit::JsonIntegerMember(j, "FskMode", int32_t(0));
        state.sknoState = devkit::JsonIntegerMember(j, "SKNOState", int32_t(0));
    });
}

// Drops whatever document was under way and leaves one member with an empty array, such as
// {"F":[]}, the shape AddItem insists on. PostDocument does not empty the document, so each new
// one has to start here.
bool CTitan::Begin(const char* member) {
    return Guarded(lastErrorText, BuildError, [&] { document = json::object({{member, json::array()}}); });
}

// After Begin("F"), adding "S" gives {"F":[{"S":{...}}]}; items keep the order of the calls.
// Without an open document the throw becomes lastErrorText and the result is false.
bool CTitan::AddItem(const char* member, json value) {
    return Guarded(lastErrorText, BuildError, [&] {
        if (!document.is_object() || document.size() != 1) throw std::logic_error("no document is open");
        document.begin().value().push_back(json::object({{member, std::move(value)}}));
    });
}

// Members equal to 1 are left out of the posted item, while code, name and price are sent whatever
// their value.
bool CTitan::AddSale(int ctype, int64_t code, std::u16string_view name, double price, double qty, int dep, int tax,
                     int grp, std::u16string_view mark1, std::u16string_view mark2) {
    json s = json::object();
    s["code"] = code;
    s["name"] = Utf16ToUtf8(name);
    s["price"] = Round(price, 2);
    // Rounded before the comparison, so the test sees the value that would be sent: 1.0 gives 1000
    // / 1000.0, exactly 1, and "qty" is omitted.
    const double q = Round(qty, 3);
    if (q != 1) s["qty"] = q;
    if (dep != 1) s["dep"] = dep;
    if (tax != 1) s["tax"] = tax;
    if (grp != 1) s["grp"] = grp;
    if (ctype != 1) s["ctype"] = ctype;
    // The encoding covers the UTF-8 bytes of the mark, not its UTF-16 units.
    if (!mark1.empty()) s["mark1"] = Base64(Utf16ToUtf8(mark1));
    if (!mark2.empty()) s["mark2"] = Base64(Utf16ToUtf8(mark2));
    return AddItem("S", std::move(s));
}

bool CTitan::AddDiscount(double amount, bool wholeReceipt) {
    json d = json::object();
    d["sum"] = Round(amount, 2);
    if (wholeReceipt) d["all"] = 1;
    return AddItem("D", std::move(d));
}

// Zero is the omitted value for both members, so AddPayment(0, 0) adds {"P":{}} and AddPayment(5,
// 0) adds {"P":{"sum":5.0}}.
bool CTitan::AddPayment(double amount, int form) {
    json p = json::object();
    const double sum = Round(amount, 2);
    if (sum != 0) p["sum"] = sum;
    if (form != 0) p["no"] = form;
    return AddItem("P", std::move(p));
}

bool CTitan::AddCashInOut(double amount) { return AddItem("IO", json::object({{"sum", Round(amount, 2)}})); }

bool CTitan::AddComment(std::u16string_view text) { return AddItem("C", json::object({{"cm", Utf16ToUtf8(text)}})); }

int CTitan::PostDocument() {
    std::string body;
    // dump() throws on a string that is not valid UTF-8; then nothing is sent.
    if (!Guarded(lastErrorText, BuildError, [&] { body = document.dump(); })) return kTitanFailed;
    return CheckAnswer(Post(u"/cgi/chk", Utf8ToUtf16(body)));
}

// Builds {"L":[{"L":{"no":5}}]} for number 5 in the shared `document`, so a receipt still being
// built is lost.
int CTitan::PrintCopy(int number) {
    if (!Guarded(lastErrorText, TitanAnswerError, [&] {
            document = json::object({{"L", json::array({json::object({{"L", json::object({{"no", number}})}})})}});
        }))
        return kTitanFailed;
    return PostDocument();
}

// The list is emptied before the request, so a refused one leaves it empty. If an element cannot
// be read, the documents before it remain in the list although the result is kTitanFailed.
int CTitan::ReadJournal(std::vector<TitanDocument>& documents) {
    documents.clear();
    const std::u16string answer = Get(u"/cgi/chk");
    const int rc = CheckAnswer(answer);
    if (rc != kTitanOk) return rc;
    // Each element is read from the parsed journal, not written out and parsed again.
    const bool read = Guarded(lastErrorText, TitanAnswerError, [&] {
        const json j = ParseTitanJson(answer);
        // Valid JSON that is no array counts as an empty journal, not as an error.
        if (!j.is_array()) return;
        for (const json& element : j) {
            // A fresh document for each element, or one without a known kind would inherit the
            // previous one's.
            TitanDocument doc;
            ReadDocument(element, doc);
            documents.push_back(std::move(doc));
        }
    });
    return read ? kTitanOk : kTitanFailed;
}

// The answer may be the object itself or an array around it; ReadDocument accepts both and takes
// the first element.
int CTitan::GetDocument(uint32_t id, TitanDocument& doc) {
    const std::u16string answer = Get(u"/cgi/chk?id=" + TitanWidened(std::to_string(id)));
    const int rc = CheckAnswer(answer);
    if (rc != kTitanOk) return rc;
    return ParseDocument(answer, doc, lastErrorText) ? kTitanOk : kTitanFailed;
}

bool CTitan::ParseDocument(std::u16string_view text, TitanDocument& doc, std::u16string& errorText) {
    return Guarded(errorText, TitanAnswerError, [&] {
        ReadDocument(ParseTitanJson(text), doc);
    });
}

bool CTitan::ParseLastReceipt(std::u16string_view answer, TitanLastReceipt& receipt, std::u16string& errorText) {
    return Guarded(errorText, TitanAnswerError, [&] {
        const json j = ParseTitanJson(answer);
        // Only the type changes here, not the scale: a Total of 1250 becomes 1250.0.
        receipt.total = double(devkit::JsonIntegerMember(j, "Total", int64_t(0)));
        receipt.number = devkit::JsonIntegerMember(j, "NRcpt", int32_t(0));
        receipt.operations = devkit::JsonIntegerMember(j, "NOper", int32_t(0));
        receipt.gmtTime = devkit::JsonIntegerMember(j, "GMTTime", int64_t(0));
    });
}

// Maps payment form to sum. An entry without "no" counts as form 0, matching AddPayment, which
// omits "no" for form 0. A form listed twice keeps its last sum, since the entries are assigned
// and not added.
int CTitan::GetPayReport(std::map<int, double>& sums) {
    sums.clear();
    const std::u16string answer = Get(u"/cgi/rep/pay");
    const int rc = CheckAnswer(answer);
    if (rc != kTitanOk) return rc;
    return Guarded(lastErrorText, TitanAnswerError, [&] {
               const json j = ParseTitanJson(answer);
               if (j.is_array())
                   for (const json& e : j) sums[devkit::JsonIntegerMember(e, "no", int32_t(0))] = e.value("sum", 0.0);
           })
               ? kTitanOk
               : kTitanFailed;
}

int CTitan::PrintReport(int number) {
    return CheckAnswer(Get(u"/cgi/proc/printreport?" + TitanWidened(std::to_string(number))));
}

// Fields are zero-padded, so month 3 goes out as "03". No range is checked here; wrong values
// travel to the register as given.
int CTitan::SetClock(int year, int month, int day, int hour, int minute, int second) {
    char path[201];
    std::snprintf(path, sizeof path, "/cgi/proc/setclock?%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour,
                  minute, second);
    // Only the service account may set the clock; every other request keeps the usual one.
    const TitanAccount saved = account;
    account = serviceAccount;
    const std::u16string answer = Get(TitanWidened(path));
    // Put back before the answer is judged, so a refusal also leaves the usual account in place.
    account = saved;
    return CheckAnswer(answer);
}

int CTitan::SendPluTable(std::vector<TitanPluItem>& items, bool replace) {
    std::vector<TitanPluItem> taken;
    // Takes the goods out of the caller's vector, which is empty afterwards whether or not sending
    // succeeds; a caller who wants to retry needs its own copy.
    taken.swap(items);
    std::string body;
    const bool built = Guarded(lastErrorText, BuildError, [&] {
        json table = json::array();
        for (const TitanPluItem& item : taken)
            table.push_back(json::object({{"Code", item.code},
                                          {"Name", Utf16ToUtf8(item.name)},
                                          {"Price", Round(item.price, 2)},
                                          {"Dep", item.dep},
                                          {"Grp", item.grp},
                                          {"Tax", item.tax},
                                          {"Qty", Round(item.qty, 3)},
                                          {"Flg", unsigned(item.flg)}}));
        // An empty list becomes "[]" and is still sent, with PUT when `replace` is set and POST
        // otherwise.
        body = table.dump();
    });
    if (!built) return kTitanFailed;
    const std::u16string wide = Utf8ToUtf16(body);
    return CheckAnswer(replace ? Request(u"/cgi/tbl/PLU", u"PUT", wide) : Post(u"/cgi/tbl/PLU", wide));
}

int CTitan::DeletePlu(int64_t code) {
    return CheckAnswer(Request(u"/cgi/tbl/PLU/" + TitanWidened(std::to_string(code)), u"DELETE", u""));
}
