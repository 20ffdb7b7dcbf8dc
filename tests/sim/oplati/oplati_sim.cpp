#include "tests/sim/oplati/oplati_sim.h"

#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace sim {

namespace {

// Runs the openssl found on the PATH, waits for it and throws unless it exits with 0. The first
// argument is the subcommand and must be there, since the error message names it.
void Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so they are taken only after the insertion
    // above, which moves the strings.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // A failed spawn is tested first: waitpid with the pid still 0 would wait for some other child
    // of the process group.
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("openssl " + args[1] + " failed");
}

// A CA, the service's key and certificate for localhost and 127.0.0.1 signed by it, and a second
// CA that signed nothing here.
void MakeCertificates(const std::string& dir) {
    // "-nodes" leaves the keys unencrypted, so openssl does not stop to ask for a passphrase.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), ec.begin(), ec.end());
        head.insert(head.end(), tail.begin(), tail.end());
        Openssl(head);
    };
    req({"req", "-x509", "-days", "2"}, {"-keyout", dir + "/ca.key", "-out", dir + "/ca.crt", "-subj", "/CN=Test CA"});
    req({"req", "-x509", "-days", "2"},
        {"-keyout", dir + "/other.key", "-out", dir + "/other.crt", "-subj", "/CN=Other CA"});
    req({"req"}, {"-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=localhost"});
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // next command reads it.
    std::ofstream(dir + "/ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    // The names come from the extension file, because "x509 -req" does not by default take
    // extensions over from the request.
    Openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
             "-CAcreateserial", "-days", "2", "-extfile", dir + "/ext.cnf", "-out", dir + "/server.crt"});
}

// The flag tells a missing header from an empty one, as both give an empty string.
std::string Header(const httplib::Request& req, const char* name, bool& present) {
    present = req.has_header(name);
    return present ? req.get_header_value(name) : std::string();
}

}  // namespace

OplatiSim::OplatiSim() {
    std::string pattern = (std::filesystem::temp_directory_path() / "oplati-sim-XXXXXX").string();
    // mkdtemp writes the real name over the X characters, so the string holds the path afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_dir = pattern;
    MakeCertificates(m_dir);
    m_server = std::make_unique<httplib::SSLServer>((m_dir + "/server.crt").c_str(), (m_dir + "/server.key").c_str());
    if (!m_server->is_valid()) throw std::runtime_error("TLS server could not load its certificate");
    Route();
    // Bound and listening before the thread starts: early connections wait in the backlog.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) throw std::runtime_error("cannot bind the payment service");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() before the accept loop runs would be lost and the join would never return; the
    // library offers no readiness signal, so wait for the flag it sets on entering the loop.
    while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

OplatiSim::~OplatiSim() {
    Release();   // the server's stop waits for the requests under way
    m_server->stop();
    if (m_thread.joinable()) m_thread.join();
    // With an error code the removal does not throw, which would end the program in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

void OplatiSim::SetRegNum(std::string regNum) {
    std::lock_guard lock(m_lock);
    m_regNum = std::move(regNum);
}

// The new token replaces the old one, which is refused from now on. The port keeps tokens of two
// running services apart: serial 3 on port 40123 gives "tok-3-40123".
std::string OplatiSim::IssueToken() {
    std::lock_guard lock(m_lock);
    static int serial = 0;
    m_token = "tok-" + std::to_string(++serial) + "-" + std::to_string(m_port);
    return m_token;
}

// Prologue refuses this value even when the client sends the very same text.
void OplatiSim::ExpireToken() {
    std::lock_guard lock(m_lock);
    m_token = "expired";
}

std::string OplatiSim::CurrentToken() const {
    std::lock_guard lock(m_lock);
    return m_token;
}

// The token waits for the next answer with status 200 that goes through Answer; errors and
// scripted faults leave it pending.
void OplatiSim::RotateTokenOnNextAnswer(std::string token) {
    std::lock_guard lock(m_lock);
    m_rotateTo = std::move(token);
}

// Applies to sessions opened afterwards, as each one copies the count when it is made.
void OplatiSim::SetConsumerPolls(int notReady) {
    std::lock_guard lock(m_lock);
    m_consumerPolls = notReady;
}

// Applies to payments and reversals made afterwards. With 0 the creating answer already has the
// final status; with 2 it shows 0, the first poll shows 0 and the second the final status. A
// negative count is never used up, so the payment stays at 0.
void OplatiSim::SetPaymentOutcome(int pollsInProgress, int finalStatus) {
    std::lock_guard lock(m_lock);
    m_pollsInProgress = pollsInProgress;
    m_finalStatus = finalStatus;
}

// Faults are played in the order given, one for each request, whatever its path.
void OplatiSim::FailNext(Fault fault) {
    std::lock_guard lock(m_lock);
    m_faults.push_back(std::move(fault));
}

bool OplatiSim::WaitHeld(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    return m_holdChanged.wait_for(lock, limit, [&] { return m_held > 0; });
}

void OplatiSim::Release() {
    {
        std::lock_guard lock(m_lock);
        // The flag is not taken back, so a fault with hold that is played later passes straight
        // through.
        m_released = true;
    }
    m_holdChanged.notify_all();
}

// Lasts for all deletes until it is called with no value. Only the status and body of the fault
// are used.
void OplatiSim::RefuseDeletes(std::optional<Fault> fault) {
    std::lock_guard lock(m_lock);
    m_refuseDeletes = std::move(fault);
}

std::vector<OplatiSim::Seen> OplatiSim::Requests() const {
    std::lock_guard lock(m_lock);
    return m_seen;
}

std::vector<std::string> OplatiSim::DeletedOrders() const {
    std::lock_guard lock(m_lock);
    return m_deleted;
}

// Copies of the records in the order they were made, reversals among them.
nlohmann::json OplatiSim::Payments() const {
    std::lock_guard lock(m_lock);
    auto all = nlohmann::json::array();
    for (const auto& p : m_payments) all.push_back(p.record);
    return all;
}

void OplatiSim::AddReportPayment(const std::string& shift, nlohmann::json payment) {
    std::lock_guard lock(m_lock);
    auto& list = m_reports[shift];
    if (!list.is_array()) list = nlohmann::json::array();
    list.push_back(std::move(payment));
}

// Records the request, checks what every request must carry, and plays a scripted fault.
// Called with m_lock held; false when the answer is already made.
bool OplatiSim::Prologue(const httplib::Request& req, httplib::Response& res, bool needsToken) {
    Seen s;
    s.method = req.method;
    s.path = req.target;
    s.body = req.body;
    s.contentType = Header(req, "Content-Type", s.hasContentType);
    s.regNum = Header(req, "regNum", s.hasRegNum);
    s.token = Header(req, "token", s.hasToken);
    // Stored before any fault or check, so Requests() also shows the requests that were refused.
    m_seen.push_back(s);

    // A fault comes before the checks below, so a request that meets one is not tested for its
    // headers or token.
    if (!m_faults.empty()) {
        Fault f = m_faults.front();
        m_faults.pop_front();
        if (f.delay.count() > 0) {
            // The handler owns the lock; it is let go for the delay so that other requests and the
            // test can go on, and taken again because the handler will unlock it on return.
            m_lock.unlock();
            std::this_thread::sleep_for(f.delay);
            m_lock.lock();
        }
        if (f.hold) {
            // The condition variable needs a unique_lock, so this one adopts the mutex that is
            // already locked. release() then gives it up without unlocking, as the handler's own
            // lock still has to do that.
            std::unique_lock held(m_lock, std::adopt_lock);
            ++m_held;
            m_holdChanged.notify_all();
            // WaitHeld sees the request through m_held while it waits here; after 20 seconds it is
            // answered even without Release.
            m_holdChanged.wait_for(held, std::chrono::seconds(20), [&] { return m_released; });
            --m_held;
            held.release();
        }
        // Written directly and not through Answer, so that a token waiting for rotation is not
        // used up.
        res.status = f.status;
        for (const auto& [k, v] : f.headers) res.set_header(k, v);
        res.set_content(f.body, "application/json");
        return false;
    }
    bool post = req.method == "POST";
    // A POST must have the header with exactly this value and other methods must not have it. The
    // breach is only recorded; the request goes on.
    if (post != s.hasContentType || (post && s.contentType != "application/json;charset=UTF-8"))
        m_violations.Report("content type on " + req.method + " " + req.target + ": '" + s.contentType + "'");
    if (s.regNum != m_regNum) {
        m_violations.Report("register number '" + s.regNum + "' on " + req.target);
        Error(res, 400, "403", "Касса не зарегистрирована", "Unknown register");
        return false;
    }
    if (!needsToken && s.hasToken) m_violations.Report("token sent with " + req.target);
    // Refused without a violation, since a client may rightly meet an expired token.
    if (needsToken && (!s.hasToken || s.token != m_token || m_token == "expired")) {
        Error(res, 400, "401", "Срок действия токена истёк", "Token expired");
        return false;
    }
    return true;
}

void OplatiSim::Answer(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    if (!m_rotateTo.empty() && status == 200) {
        // The new token counts from this answer on; the client has to take it from the header, as
        // its old one is now refused.
        m_token = m_rotateTo;
        res.set_header("token", m_rotateTo);
        m_rotateTo.clear();
    }
    // A discarded value stands for an empty body; dump() would write a placeholder text for it.
    res.set_content(body.is_discarded() ? std::string() : body.dump(), "application/json");
}

// The code in the body is apart from the HTTP status: an expired token is status 400 with code
// "401" and internalCode "10401".
void OplatiSim::Error(httplib::Response& res, int status, const std::string& code, const std::string& ru,
                      const std::string& en) {
    Answer(res, status,
           {{"code", code},
            {"internalCode", "10" + code},
            {"devMessage", en},
            {"userMessage", {{"lang_ru", ru}, {"lang_en", en}}}});
}

// Parses without exceptions, so text that is not JSON gives a discarded value and fails the test
// for an object. The list of required keys ends with a null pointer. On failure the 400 answer is
// already made and the handler just returns.
bool OplatiSim::CheckBody(const httplib::Request& req, httplib::Response& res, nlohmann::json& body,
                          const char* const* required) {
    body = nlohmann::json::parse(req.body, nullptr, false);
    bool ok = body.is_object();
    for (auto key = required; ok && *key; ++key) ok = body.contains(*key);
    // Reached only when all required keys are there. The lists must therefore name "details",
    // "sum" and "orderNumber", or operator[] would add the missing one to the body.
    if (ok) ok = body["details"].is_object() && body["details"].contains("items") &&
                 body["details"]["items"].is_array() && body["sum"].is_number() && body["orderNumber"].is_string();
    if (!ok) {
        m_violations.Report("malformed body of " + req.target + ": " + req.body);
        Error(res, 400, "422", "Неверный запрос", "Bad request");
    }
    return ok;
}

// The body must have passed CheckBody, as "sum" and "orderNumber" are read without a test. "shift"
// is not among the required keys and so has a default.
nlohmann::json OplatiSim::NewPayment(const nlohmann::json& request, int type) {
    Payment p;
    p.pollsLeft = m_pollsInProgress;
    p.finalStatus = m_finalStatus;
    p.shift = request.value("shift", "");
    p.record = {{"paymentId", m_nextPayment++},
                {"paymentType", type},
                {"sum", request["sum"]},
                {"status", 0},
                {"createdDate", "2026-03-05T14:07:00.000+6:0"},
                {"orderNumber", request["orderNumber"]}};
    if (p.pollsLeft == 0) {
        p.record["status"] = p.finalStatus;
        p.record["paidDate"] = "2026-03-05T14:07:09.123+6:0";
    }
    m_payments.push_back(p);
    return p.record;
}

// Handlers hold a unique_lock for their whole run because Prologue may let go of the mutex in
// between. When Prologue or CheckBody returns false the answer is made and must not be
// overwritten.
void OplatiSim::Route() {
    auto& s = *m_server;
    s.Get("/ms-pay/tokens", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(m_lock);
        if (!Prologue(req, res, false)) return;
        // The token is handed over by way of the rotation: Answer makes it current and puts it in
        // the header, with an empty body. It replaces one set by RotateTokenOnNextAnswer.
        m_rotateTo = "tok-" + std::to_string(m_nextSession++) + "-" + std::to_string(m_port);
        Answer(res, 200, nlohmann::json::value_t::discarded);
    });
    s.Post("/ms-pay/pos/demandPayment", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(m_lock);
        if (!Prologue(req, res, true)) return;
        // The whole object is compared, so an extra key is a violation too; the session is opened
        // all the same.
        if (nlohmann::json::parse(req.body, nullptr, false) != nlohmann::json{{"paymentMode", 1}})
            m_violations.Report("demand body " + req.body);
        int session = m_nextSession++;
        m_sessions[session] = m_consumerPolls;
        Answer(res, 200, {{"pin", "4821"}, {"dynamicQR", "qr:" + std::to_string(session)}, {"sessionId", session}});
    });
    s.Get("/ms-pay/pos/consumerStatus", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(m_lock);
        if (!Prologue(req, res, false)) return;
        auto it = m_sessions.find(std::atoi(req.get_param_value("sessionId").c_str()));
        if (it == m_sessions.end()) return Error(res, 400, "404", "Сессия не найдена", "No such session");
        // Compared before it is lowered: a count of 2 gives not ready twice and ready from the
        // third poll on.
        bool ready = it->second-- <= 0;
        Answer(res, 200, {{"isConsumerReady", ready}, {"loyaltyCards", nlohmann::json::array()}});
    });
    s.Post("/ms-pay/pos/async/payments", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(m_lock);
        if (!Prologue(req, res, true)) return;
        // "sessionId" must be present, but its value is not looked up among the sessions.
        static const char* const required[] = {"sum", "orderNumber", "details", "sessionId", nullptr};
        nlohmann::json body;
        if (!CheckBody(req, res, body, required)) return;
        Answer(res, 200, NewPayment(body, 1));
    });
    s.Post(R"(/ms-pay/pos/payments/(-?\d+)/reversals)", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(m_lock);
        if (!Prologue(req, res, true)) return;
        static const char* const required[] = {"sum", "orderNumber", "details", nullptr};
        nlohmann::json body;
        if (!CheckBody(req, res, body, required)) return;
        int64_t id = std::stoll(req.matches[1]);
        bool known = false;
        // The id must belong to a recorded payment. The reversal becomes a record of its own with
        // type 3; the first payment is left as it was, and the sums are not compared.
        for (const auto& p : m_payments) known = known || p.record["paymentId"] == id;
        if (!known) return Error(res, 400, "404", "Платеж не найден", "Payment not found");
        Answer(res, 200, NewPayment(body, 3));
    });
    s.Get(R"(/ms-pay/pos/payments/(-?\d+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(m_lock);
        if (!Prologue(req, res, false)) return;
        int64_t id = std::stoll(req.matches[1]);
        for (auto& p : m_payments) {
            if (p.record["paymentId"] != id) continue;
            // The poll that uses up the count already shows the final status; later polls repeat
            // it.
            if (p.pollsLeft > 0 && --p.pollsLeft == 0) {
                p.record["status"] = p.finalStatus;
                p.record["paidDate"] = "2026-03-05T14:07:09.123+6:0";
            }
            return Answer(res, 200, p.record);
        }
        Error(res, 400, "404", "Платеж не найден", "Payment not found");
    });
    s.Delete(R"(/ms-pay/pos/payments/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(m_lock);
        if (!Prologue(req, res, true)) return;
        // The refused delete is in Requests() but not in DeletedOrders().
        if (m_refuseDeletes) {
            res.status = m_refuseDeletes->status;
            res.set_content(m_refuseDeletes->body, "application/json");
            return;
        }
        // The text from the path is only noted: it is not compared with the payments, and their
        // records stay.
        m_deleted.push_back(req.matches[1]);
        Answer(res, 200, {{"status", "DELETED"}});
    });
    s.Get("/ms-pay/pos/paymentReports", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(m_lock);
        if (!Prologue(req, res, true)) return;
        std::string shift = req.get_param_value("shift");
        // Payments made through the service come first, whatever their status, then those added by
        // AddReportPayment for the same shift.
        auto list = nlohmann::json::array();
        for (const auto& p : m_payments)
            if (p.shift == shift) list.push_back(p.record);
        if (auto it = m_reports.find(shift); it != m_reports.end())
            for (const auto& p : it->second) list.push_back(p);
        Answer(res, 200, list);
    });
    s.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
        // The library calls this handler for every status from 400 up, so the refusals made above
        // pass through here unchanged.
        if (res.status != 404 || !res.body.empty()) return;  // a scripted 404 has a body
        std::unique_lock lock(m_lock);
        m_violations.Report("unknown request " + req.method + " " + req.target);
    });
}

}  // namespace sim
