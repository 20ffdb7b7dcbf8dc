#pragma once
// The online payment service as the register's client sees it: HTTPS on loopback under a CA of
// its own, tokens it issues and expires, the demand/consumer/payment dialogue with payments that
// complete after a number of polls, reversals, deletion of pending orders and shift reports.
// Faults are scripted per request: a status with a body, a delay, a dropped connection, or a hold
// until the test lets the request go (so that the test knows a request is under way when it acts).
// Requests that break the interface are recorded as violations, not answered as if fine.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/harness/violations.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace sim {

class OplatiSim {
public:
    struct Seen {
        std::string method, path, body, contentType, regNum, token;
        bool hasContentType = false, hasRegNum = false, hasToken = false;
    };
    struct Fault {
        int status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
        std::map<std::string, std::string> headers;
        bool hold = false;   // the request waits until Release (at most 20 s), then gets this answer
    };

    // Makes the certificates in a fresh temporary folder and starts listening.
    OplatiSim();
    ~OplatiSim();

    int Port() const { return m_port; }
    std::string Host() const { return "localhost:" + std::to_string(m_port); }
    std::string CaFile() const { return m_dir + "/ca.crt"; }
    // A CA that did not sign the service's certificate.
    std::string OtherCaFile() const { return m_dir + "/other.crt"; }

    // The register number the service knows; requests without it are refused.
    void SetRegNum(std::string regNum);
    // Issues a token as if /tokens had been called; the previous one expires.
    std::string IssueToken();
    void ExpireToken();
    std::string CurrentToken() const;
    // The next 200 answer of any request carries this token in its header (and it becomes valid).
    void RotateTokenOnNextAnswer(std::string token);

    // How many consumer polls answer "not ready" before the buyer accepts.
    void SetConsumerPolls(int notReady);
    // How many GETs of a new payment answer status 0, and the final status after them.
    void SetPaymentOutcome(int pollsInProgress, int finalStatus);
    // The next request (any path) is answered with this instead of its normal answer.
    void FailNext(Fault fault);
    // DELETE of a pending order is refused with this fault until cleared.
    void RefuseDeletes(std::optional<Fault> fault);

    // A request held by its fault waits, within `limit`.
    bool WaitHeld(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void Release();

    std::vector<Seen> Requests() const;
    std::vector<std::string> DeletedOrders() const;
    nlohmann::json Payments() const;  // every payment the service holds, in creation order
    // Adds a payment to a shift's report as the service would hold it.
    void AddReportPayment(const std::string& shift, nlohmann::json payment);
    const Violations& Problems() const { return m_violations; }

private:
    struct Payment {
        nlohmann::json record;
        int pollsLeft = 0;
        int finalStatus = 1;
        std::string shift;
    };
    void Route();
    bool Prologue(const httplib::Request& req, httplib::Response& res, bool needsToken);
    void Answer(httplib::Response& res, int status, const nlohmann::json& body);
    void Error(httplib::Response& res, int status, const std::string& code, const std::string& ru,
               const std::string& en);
    bool CheckBody(const httplib::Request& req, httplib::Response& res, nlohmann::json& body,
                   const char* const* required);
    nlohmann::json NewPayment(const nlohmann::json& request, int type);

    std::string m_dir;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    int m_port = 0;

    mutable std::mutex m_lock;
    std::condition_variable m_holdChanged;
    int m_held = 0;
    bool m_released = false;
    std::string m_regNum = "REG-1";
    std::string m_token;
    std::string m_rotateTo;
    int m_consumerPolls = 0;
    std::map<int, int> m_sessions;  // session id -> polls left before ready
    int m_nextSession = 100;
    int64_t m_nextPayment = 5000;
    int m_pollsInProgress = 0;
    int m_finalStatus = 1;
    std::vector<Payment> m_payments;
    std::map<std::string, nlohmann::json> m_reports;
    std::deque<Fault> m_faults;
    std::optional<Fault> m_refuseDeletes;
    std::vector<std::string> m_deleted;
    std::vector<Seen> m_seen;
    Violations m_violations;
};

}  // namespace sim
