/*
 * Runs an HTTP server on its own thread and plays a cash register to whoever connects. Handle logs
 * the caller in, records the request, applies a scripted fault if one matches, checks the wire
 * form and passes the rest to Route, which hands posted documents to PostDocument and goods to
 * GoodsTable. Handle holds m_lock throughout, except during a fault's delay, so the private
 * methods must not call the public accessors, which lock it themselves. Malformed requests go to
 * the violation record and get 400, while well-formed ones the register turns down mostly get an
 * error code in a 200 answer.
 */
#include "tests/sim/titan/titan_sim.h"

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

using nlohmann::json;

namespace sim {

namespace {

// Adds six bits per character and gives out a byte as soon as eight are there. "TWE=" yields "M"
// after the second character and "a" after the third, then stops at the padding. A character
// outside the alphabet makes the whole result empty.
std::string FromBase64(const std::string& text) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') break;
        else return {};
        // The accumulator is never cleared: bits already given out shift off the top, which is
        // well defined for an unsigned type, and the mask below keeps them out of the next byte.
        acc = acc << 6 | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Makes a zlib stream, header and checksum included, which is the form HTTP means by the "deflate"
// content encoding.
std::string Deflate(const std::string& body) {
    uLongf size = compressBound(uLong(body.size()));
    std::string out(size, '\0');
    if (compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(body.data()),
                 uLong(body.size())) != Z_OK)
        throw std::runtime_error("compress failed");
    // The buffer was sized for the worst case; compress() has since written the real length into
    // size.
    out.resize(size);
    return out;
}

// Rounds to two decimals with halves going away from zero: 0.625 becomes 62.5, then 63, then 0.63.
double Round2(double v) { return std::round(v * 100) / 100; }

// Goes by how the number was written: 1 passes, 1.0 is a float and does not.
bool IsInt(const json& j) { return j.is_number_integer(); }

// Checks that an object holds only the allowed keys and every required one.
bool Keys(const json& o, std::initializer_list<const char*> required, std::initializer_list<const char*> optional,
          std::string& why) {
    // A failure puts the first problem found into why; success leaves it untouched, so a caller
    // that then rejects a value's type reports an empty reason beside the dumped JSON.
    if (!o.is_object()) {
        why = "not an object: " + o.dump();
        return false;
    }
    for (const char* k : required)
        if (!o.contains(k)) {
            why = std::string("missing \"") + k + "\" in " + o.dump();
            return false;
        }
    for (const auto& [k, v] : o.items()) {
        bool known = false;
        for (const char* r : required) known = known || k == r;
        for (const char* p : optional) known = known || k == p;
        if (!known) {
            why = "unknown member \"" + k + "\" in " + o.dump();
            return false;
        }
    }
    return true;
}

}  // namespace

// Returns once the server is accepting, so Port() is valid and a client may connect straight away.
TitanSim::TitanSim() {
    // Holds a text for the four codes that the handlers below pass to Error; a new code needs its
    // text here too.
    m_desc = json::parse(R"({"def":"ru","ru":{"err":{"x10":"Неверное значение","x3A":"Недостаточно оплаты",
        "xC2":"Пустой список","x51":"Чек не найден"}}})");
    m_server = std::make_unique<httplib::Server>();
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    // The catch-all pattern on five verbs brings unexpected paths and verbs to Handle as well,
    // where they are recorded as violations instead of getting the library's own 404.
    m_server->Get(".*", handler);
    m_server->Post(".*", handler);
    m_server->Put(".*", handler);
    m_server->Delete(".*", handler);
    m_server->Patch(".*", handler);
    // Binding happens before the thread starts, so the port is known here and a failure can throw
    // with no thread to clean up.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) throw std::runtime_error("cannot bind the register's web interface");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() before the accept loop runs would be lost; the library sets this flag on entering it.
    while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() makes listen_after_bind return, which lets the join finish. The join has to come before
// the members go, because the handlers use them through this.
TitanSim::~TitanSim() {
    m_server->stop();
    if (m_thread.joinable()) m_thread.join();
}

void TitanSim::SetSerial(std::string serial) {
    std::lock_guard lock(m_lock);
    m_serial = std::move(serial);
}

// The clock does not tick: it keeps this value until the next call or a setclock request, so the
// times stamped on documents are predictable.
void TitanSim::SetClock(int64_t seconds) {
    std::lock_guard lock(m_lock);
    m_clock = seconds;
}

int64_t TitanSim::Clock() const {
    std::lock_guard lock(m_lock);
    return m_clock;
}

// Both accounts change under one lock, so no request is judged against a new name and an old
// password.
void TitanSim::SetAccounts(std::string user, std::string password, std::string serviceUser,
                           std::string servicePassword) {
    std::lock_guard lock(m_lock);
    m_user = std::move(user);
    m_password = std::move(password);
    m_serviceUser = std::move(serviceUser);
    m_servicePassword = std::move(servicePassword);
}

void TitanSim::SetPayReport(json report) {
    std::lock_guard lock(m_lock);
    m_payReport = std::move(report);
}

void TitanSim::SetDescriptions(json desc) {
    std::lock_guard lock(m_lock);
    m_desc = std::move(desc);
}

// Raises the counters to the document's own id and number, so that Append continues after them:
// from fresh counters, adding id 7 and no 5 makes the next document 8 and 6. Missing fields count
// as 0. The document goes to the end whatever its id, and the journal walk in Route relies on
// ascending ids, so add documents in that order.
void TitanSim::AddDocument(json doc) {
    std::lock_guard lock(m_lock);
    m_lastId = std::max(m_lastId, doc.value("id", 0));
    m_lastNo = std::max(m_lastNo, doc.value("no", 0));
    m_journal.push_back(std::move(doc));
}

void TitanSim::LoseNextReceipt() {
    std::lock_guard lock(m_lock);
    m_loseNext = true;
}

// Faults queue up and each serves one request. Handle takes the first in the queue that fits, so a
// fault with an empty path hides later ones meant for a particular path.
void TitanSim::FailNext(Fault fault) {
    std::lock_guard lock(m_lock);
    m_faults.push_back(std::move(fault));
}

// Replaces the whole table; of two entries with the same Code the later one stays. Each entry
// needs an integer Code, since at() throws without it, and by then the old table is already gone.
void TitanSim::SetGoods(json goods) {
    std::lock_guard lock(m_lock);
    m_goods.clear();
    for (const json& g : goods) m_goods[g.at("Code").get<int64_t>()] = g;
}

// JSON object keys are strings, so the numeric codes are converted; code 42 is found under "42".
json TitanSim::Goods() const {
    std::lock_guard lock(m_lock);
    json out = json::object();
    for (const auto& [code, g] : m_goods) out[std::to_string(code)] = g;
    return out;
}

json TitanSim::Journal() const {
    std::lock_guard lock(m_lock);
    return json(m_journal);
}

std::vector<TitanSim::Seen> TitanSim::Requests() const {
    std::lock_guard lock(m_lock);
    return m_seen;
}

std::vector<int> TitanSim::Reports() const {
    std::lock_guard lock(m_lock);
    return m_reports;
}

int TitanSim::DrawerOpenings() const {
    std::lock_guard lock(m_lock);
    return m_drawer;
}

void TitanSim::Json(httplib::Response& res, const json& body, int status) {
    res.status = status;
    res.set_content(body.dump(), "text/json;charset=UTF-8");
}

// Builds {"err":[{"e":"x10"}]} with status 200, so a client has to look into the body to notice
// the refusal.
void TitanSim::Error(httplib::Response& res, const std::string& code) {
    Json(res, json::object({{"err", json::array({json::object({{"e", code}})})}}));
}

// Fills in the response but does not stop the caller, which must return right after it.
void TitanSim::Violation(httplib::Response& res, const std::string& what) {
    m_violations->Report(what);
    res.status = 400;
    res.set_content("", "text/plain");
}

// Basic authentication, asked for with a challenge as the register's web server does.
bool TitanSim::Authorized(const httplib::Request& req, httplib::Response& res, std::string& user) {
    const std::string auth = req.get_header_value("Authorization");
    // rfind with position 0 is a "starts with" test. The first request of a client that waits for
    // the challenge ends here.
    if (auth.rfind("Basic ", 0) != 0) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"Titan\"");
        return false;
    }
    const std::string pair = FromBase64(auth.substr(6));
    // Splits at the first colon, so a password may contain colons: "admin:a:b" gives user "admin"
    // and password "a:b". Without a colon the whole text is the user name and the password is
    // empty.
    const size_t colon = pair.find(':');
    user = pair.substr(0, colon);
    const std::string password = colon == std::string::npos ? std::string() : pair.substr(colon + 1);
    const bool admin = user == m_user && password == m_password;
    const bool service = user == m_serviceUser && password == m_servicePassword;
    if (!admin && !service) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"Titan\"");
        return false;
    }
    return true;
}

void TitanSim::Handle(const httplib::Request& req, httplib::Response& res) {
    // A unique_lock, because the delay of a fault has to let go of it for a while.
    std::unique_lock lock(m_lock);
    std::string user;
    // Requests refused here are neither recorded nor matched against the faults, so a client's
    // unauthenticated first try does not use up a fault meant for the real one.
    if (!Authorized(req, res, user)) return;
    Seen s;
    s.method = req.method;
    // From here on s.method is the verb meant and req.method the one on the wire; the checks
    // further down compare the two.
    if (req.has_header("X-HTTP-Method-Override")) s.method = req.get_header_value("X-HTTP-Method-Override");
    s.target = req.target;
    s.body = req.body;
    s.hasContentType = req.has_header("Content-Type");
    s.contentType = req.get_header_value("Content-Type");
    s.user = user;
    // Recorded before faults and checks, so Requests() also shows requests that were failed or
    // refused.
    m_seen.push_back(s);

    auto fault = std::find_if(m_faults.begin(), m_faults.end(),
                              [&](const Fault& f) { return f.path.empty() || f.path == req.path; });
    if (fault != m_faults.end()) {
        // Copied because erase() invalidates the iterator, and because the queue may change while
        // the lock is released below.
        Fault f = *fault;
        m_faults.erase(fault);
        // Route runs against a throwaway response: the journal, goods or clock change as usual
        // while the client sees only the fault. The wire checks further down are not reached on
        // this path, but violations found by Route itself still count.
        if (f.carriedOut) {
            httplib::Response ignored;
            Route(s.method, req, ignored, user == m_serviceUser && user != m_user);
        }
        // Sleeping without the lock lets the test read the state and other requests be served
        // meanwhile.
        if (f.delay.count() > 0) {
            lock.unlock();
            std::this_thread::sleep_for(f.delay);
            lock.lock();
        }
        res.status = f.status;
        // The mark is added before compression, so it ends up inside the deflated data.
        std::string body = f.bom ? "\xEF\xBB\xBF" + f.body : f.body;
        if (f.deflate) {
            body = Deflate(body);
            if (f.cutDeflate) body.resize(body.size() / 2);
            res.set_header("Content-Encoding", "deflate");
        }
        // The full length is announced, half of it is written, and returning false makes the
        // library drop the connection, so the client sees a body that ends too early. The text is
        // held by a shared_ptr because the provider runs after Handle has returned and its locals
        // are gone.
        if (f.hangUp) {
            auto whole = std::make_shared<std::string>(body);
            res.set_content_provider(whole->size(), "text/json", [whole](size_t, size_t, httplib::DataSink& sink) {
                sink.write(whole->data(), whole->size() / 2);
                return false;
            });
            return;
        }
        res.set_content(body, "text/json;charset=UTF-8");
        return;
    }

    // PUT, PATCH and DELETE travel as POST with the override header; nothing else is taken.
    if (req.method != "GET" && req.method != "POST") return Violation(res, "verb " + req.method + " on the wire");
    if (req.method == "GET" && s.method != "GET") return Violation(res, "override header on a GET");
    if (req.method == "GET" && !req.body.empty()) return Violation(res, "GET with a body: " + req.target);
    if (req.method == "POST") {
        // DELETE must come without a Content-Type and the other verbs must carry exactly this one,
        // so the comparison catches both a missing header and a superfluous one.
        const bool wantsType = s.method != "DELETE";
        if (wantsType != s.hasContentType || (wantsType && s.contentType != "text/json;charset=UTF-8"))
            return Violation(res, "content type '" + s.contentType + "' on " + s.method + " " + req.target);
        if (s.method != "POST" && s.method != "PUT" && s.method != "PATCH" && s.method != "DELETE")
            return Violation(res, "override " + s.method);
    }
    // When both accounts share one user name, the caller counts as the ordinary user.
    const bool service = user == m_serviceUser && user != m_user;
    Route(s.method, req, res, service);
}

void TitanSim::Route(const std::string& method, const httplib::Request& req, httplib::Response& res, bool service) {
    const std::string& path = req.path;
    // Taken from the raw target, so the query is compared as it was sent: "/cgi/chk?id=5" gives
    // "id=5", and no question mark gives an empty string.
    const std::string query = req.target.find('?') == std::string::npos ? "" : req.target.substr(req.target.find('?') + 1);
    // The service account may set the clock and do nothing else, and no other account may set it;
    // the inequality covers both cases.
    if ((path == "/cgi/proc/setclock") != service)
        return Violation(res, std::string(service ? "service account on " : "setclock without the service account: ") +
                                  req.target);
    if (method == "GET" && path == "/cgi/state") {
        return Json(res, {{"model", "Титан-А"}, {"serial", m_serial}, {"time", m_clock}, {"chkId", m_lastId},
                          {"currZ", 1}, {"IsWrk", 1}});
    }
    if (method == "GET" && path == "/desc") return Json(res, m_desc);
    if (method == "GET" && path == "/cgi/chk") {
        if (query.empty()) return Json(res, json(m_journal));
        if (query.rfind("id=", 0) != 0) return Violation(res, "journal query " + query);
        const long long after = std::atoll(query.c_str() + 3);
        // The document that follows the given id, which is how a reader walks the journal.
        for (const json& doc : m_journal) {
            // With ids 3, 4 and 7 in the journal, "id=4" returns document 7, and "id=7" falls
            // through to the empty object that ends the walk.
            if (doc.value("id", 0) <= after) continue;
            return Json(res, doc);
        }
        return Json(res, json::object());
    }
    if (method == "POST" && path == "/cgi/chk") {
        json doc;
        try {
            doc = json::parse(req.body);
        } catch (const std::exception& e) {
            return Violation(res, std::string("document is not JSON: ") + e.what());
        }
        return PostDocument(doc, res);
    }
    if (method == "GET" && path == "/cgi/rep/pay") return Json(res, m_payReport);
    // A receipt swallowed by LoseNextReceipt leaves Total and NRcpt as they were, which lets a
    // client find out that it was not stored.
    if (method == "GET" && path == "/cgi/proc/lastreceipt")
        return Json(res, {{"Total", int64_t(m_lastTotal)}, {"NRcpt", m_lastReceiptNo}, {"GMTTime", m_clock},
                          {"NOper", 1}});
    if (method == "GET" && path == "/cgi/proc/printreport") {
        if (query != "0" && query != "10") return Violation(res, "report " + query);
        const int n = std::atoi(query.c_str());
        m_reports.push_back(n);
        // Report 0 becomes a journal document with its own id and number; report 10 is noted in
        // m_reports and leaves the journal alone.
        if (n == 0) Append({{"Z1", json::array()}});
        return Json(res, json::object());
    }
    if (method == "GET" && path == "/cgi/proc/setclock") {
        std::tm tm{};
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
        char tail = 0;
        // Demands the exact form "2024-03-15T10:20:30". The length refuses shorter texts, and the
        // trailing %c refuses those that make up the length with something else:
        // "2024-3-15T10:20:30Z" also has 19 characters, but fills seven fields instead of six.
        if (query.size() != 19 || std::sscanf(query.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
            return Violation(res, "clock " + query);
        // A well-formed time with values out of range is the register's own refusal, not a
        // violation.
        if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return Error(res, "x10");
        // std::tm counts years from 1900 and months from 0.
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        // The query holds local time two hours ahead of UTC. timegm reads the fields as UTC
        // whatever the host's time zone, and the subtraction corrects that: 2024-03-15T10:20:30
        // gives 1710498030, less 7200 is 1710490830.
        m_clock = int64_t(timegm(&tm)) - 7200;
        return Json(res, json::object());
    }
    if (method == "GET" && path == "/cgi/proc/openbox") {
        ++m_drawer;
        return Json(res, json::object());
    }
    if (path == "/cgi/tbl/PLU" && (method == "PUT" || method == "POST")) return GoodsTable(method, req.body, res);
    if (method == "DELETE" && path.rfind("/cgi/tbl/PLU/", 0) == 0) {
        // 13 is the length of "/cgi/tbl/PLU/"; change both together.
        const std::string code = path.substr(13);
        if (code.empty() || code.find_first_not_of("-0123456789") != std::string::npos)
            return Violation(res, "goods code " + code);
        // erase() returns how many entries went, so an unknown code gets a plain 404 and no
        // violation.
        if (m_goods.erase(std::atoll(code.c_str())) == 0) {
            res.status = 404;
            return;
        }
        return Json(res, json::object());
    }
    // Known paths with a verb they do not take end up here too.
    Violation(res, "unknown request " + method + " " + req.target);
}

// Checks the whole array before touching the table, so one bad entry leaves the goods as they
// were. PUT then replaces the table, while POST adds entries and overwrites those with the same
// Code.
void TitanSim::GoodsTable(const std::string& method, const std::string& body, httplib::Response& res) {
    json items;
    try {
        items = json::parse(body);
    } catch (const std::exception& e) {
        return Violation(res, std::string("goods table is not JSON: ") + e.what());
    }
    if (!items.is_array()) return Violation(res, "goods table is not an array");
    for (const json& g : items) {
        std::string why;
        // Keys must stay first in the chain: operator[] on a const object requires the member to
        // exist, and the short circuit guarantees that.
        if (!Keys(g, {"Code", "Name", "Price", "Dep", "Grp", "Tax", "Qty", "Flg"}, {}, why) || !IsInt(g["Code"]) ||
            !g["Name"].is_string() || !g["Price"].is_number() || !IsInt(g["Dep"]) || !IsInt(g["Grp"]) ||
            !IsInt(g["Tax"]) || !g["Qty"].is_number() || !g["Flg"].is_number_unsigned())
            return Violation(res, "goods entry " + g.dump() + " " + why);
    }
    // Comes before the clear below, so a PUT of an empty array is refused and does not wipe the
    // table.
    if (items.empty()) return Error(res, "xC2");
    if (method == "PUT") m_goods.clear();
    for (const json& g : items) m_goods[g["Code"].get<int64_t>()] = g;
    Json(res, json::object());
}

// An item is an object with a single member, whose name says what it is and has to fit the
// document's kind. why stays empty when just a value's type is wrong; PostDocument reports the
// whole document beside it.
bool TitanSim::CheckItem(const json& item, const std::string& kind, std::string& why) const {
    if (!item.is_object() || item.size() != 1) {
        why = "item " + item.dump();
        return false;
    }
    const std::string name = item.begin().key();
    const json& v = item.begin().value();
    // Keys comes first in these chains too, so that the lookups after it find their members.
    if ((kind == "F" || kind == "R") && name == "S")
        return Keys(v, {"code", "name", "price"}, {"qty", "dep", "tax", "grp", "ctype", "mark1", "mark2"}, why) &&
               IsInt(v["code"]) && v["name"].is_string() && v["price"].is_number() &&
               (!v.contains("qty") || v["qty"].is_number());
    if ((kind == "F" || kind == "R") && name == "D")
        return Keys(v, {"sum"}, {"all"}, why) && v["sum"].is_number() && (!v.contains("all") || v["all"] == 1);
    if ((kind == "F" || kind == "R") && name == "P")
        return Keys(v, {}, {"sum", "no"}, why) && (!v.contains("no") || IsInt(v["no"]));
    if ((kind == "F" || kind == "R") && name == "C") return Keys(v, {"cm"}, {}, why) && v["cm"].is_string();
    if (kind == "IO" && name == "IO") return Keys(v, {"sum"}, {}, why) && v["sum"].is_number();
    if (kind == "L" && name == "L") return Keys(v, {"no"}, {}, why) && IsInt(v["no"]);
    why = "item " + name + " in a document " + kind;
    return false;
}

// Works on its own copy, so the caller's document stays as it was; the stamped copy is returned
// for callers that need the number given. The counters are raised before use, so the first
// document of a fresh journal gets 1.
json TitanSim::Append(json doc) {
    doc["id"] = ++m_lastId;
    doc["no"] = ++m_lastNo;
    doc["datetime"] = m_clock;
    doc["oper_id"] = 1;
    m_journal.push_back(doc);
    return doc;
}

void TitanSim::PostDocument(const json& doc, httplib::Response& res) {
    if (!doc.is_object() || doc.size() != 1) return Violation(res, "document " + doc.dump());
    const std::string kind = doc.begin().key();
    const json& items = doc.begin().value();
    if ((kind != "F" && kind != "R" && kind != "IO" && kind != "L") || !items.is_array())
        return Violation(res, "document " + doc.dump());
    // All items are checked before anything is stored, so a bad last item leaves no trace in the
    // journal.
    for (const json& item : items) {
        std::string why;
        if (!CheckItem(item, kind, why)) return Violation(res, "document " + doc.dump() + ": " + why);
    }
    if (kind == "IO") {
        if (items.size() != 1) return Violation(res, "cash document of " + std::to_string(items.size()) + " items");
        Append(doc);
        return Json(res, json::object());
    }
    if (kind == "L") {
        const int no = items.at(0)["L"]["no"];
        bool found = false;
        // A copy can be asked for a receipt or a return; the number of a cash document or a Z
        // report does not count and gets x51.
        for (const json& d : m_journal) found = found || ((d.contains("F") || d.contains("R")) && d.value("no", 0) == no);
        if (!found) return Error(res, "x51");
        Append(doc);
        return Json(res, json::object());
    }
    // A receipt: the journal keeps each line with its sum, the register's own arithmetic.
    json lines = json::array();
    double total = 0, paid = 0;
    bool anyLine = false;
    for (const json& item : items) {
        const std::string name = item.begin().key();
        // A copy, because the line is completed for the journal while the request stays const.
        json v = item.begin().value();
        if (name == "S") {
            const double qty = v.value("qty", 1.0);
            v["qty"] = qty;
            // Each line is rounded before it joins the total, so the total matches the stored
            // lines: 19.99 times 0.333 is 6.65667 and counts as 6.66.
            v["sum"] = Round2(v["price"].get<double>() * qty);
            v["dep"] = v.value("dep", 1);
            total += v["sum"].get<double>();
            anyLine = true;
        } else if (name == "D") {
            // Added with its sign, so a negative sum lowers the total.
            total += v["sum"].get<double>();
            // The journal names this mark differently from the request: "all" comes in, "subt" is
            // kept.
            if (v.contains("all")) {
                v.erase("all");
                v["subt"] = 1;
            }
        } else if (name == "P") {
            paid += v.value("sum", 0.0);
        }
        lines.push_back(json::object({{name, v}}));
    }
    // Comments, payments and "D" items alone do not make a receipt.
    if (!anyLine) return Error(res, "x10");
    // Half a hundredth of slack absorbs floating-point error: lines of 0.1 and 0.2 add up to
    // slightly more than 0.3, yet a payment of 0.3 covers them. Being short by 0.01 is still
    // refused, and paying too much is accepted.
    if (paid + 0.005 < total) return Error(res, "x3A");
    // Tested after the refusals, so a rejected receipt does not use up the flag. The answer looks
    // like success, while the journal and the last receipt stay unchanged.
    if (m_loseNext) {
        m_loseNext = false;
        return Json(res, json::object());
    }
    json stored = Append(json::object({{kind, lines}}));
    m_lastReceiptNo = stored["no"];
    m_lastTotal = total;
    Json(res, json::object());
}

}  // namespace sim
