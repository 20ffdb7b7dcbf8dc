#pragma once
// The Titan-A register's web interface as the server sees it: HTTP on loopback with the
// register's accounts (Basic authentication, asked for with a 401), its goods table, its journal
// of documents (receipts, returns, cash in and out, copies, Z reports), the clock and the payment
// report. Posted documents are checked item by item; whatever breaks the interface is recorded
// as a violation and refused. Faults are scripted for the next request that logs in: a status
// or body of the test's, a deflated or cut body, an answer that comes too late.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/harness/violations.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace sim {

class TitanSim {
public:
    struct Seen {
        std::string method;   // the verb meant: the override header's when there is one
        std::string target;   // path and query
        std::string body;
        std::string contentType;
        bool hasContentType = false;
        std::string user;
    };
    struct Fault {
        std::string path;              // the request it hits: the next with this path, or any when empty
        int status = 200;
        std::string body;
        bool deflate = false;          // the body goes zlib-compressed with "Content-Encoding: deflate"
        bool cutDeflate = false;       // ... and only half of the compressed bytes
        bool bom = false;              // the body starts with a UTF-8 byte-order mark
        bool hangUp = false;           // half of the body, then the connection closes
        std::chrono::milliseconds delay{0};
        bool carriedOut = false;       // the request takes effect all the same
    };

    TitanSim();
    ~TitanSim();
    TitanSim(const TitanSim&) = delete;
    TitanSim& operator=(const TitanSim&) = delete;

    int Port() const { return m_port; }

    void SetSerial(std::string serial);
    // The register's clock, seconds since 1970.
    void SetClock(int64_t seconds);
    int64_t Clock() const;
    void SetAccounts(std::string user, std::string password, std::string serviceUser, std::string servicePassword);
    void SetPayReport(nlohmann::json report);
    void SetDescriptions(nlohmann::json desc);
    // A document as the register keeps it (its id, number and time are given here).
    void AddDocument(nlohmann::json doc);
    // The next receipt is accepted but never reaches the journal.
    void LoseNextReceipt();
    void FailNext(Fault fault);
    void SetGoods(nlohmann::json goods);

    nlohmann::json Goods() const;       // the goods table, code -> entry
    nlohmann::json Journal() const;     // every document in id order
    std::vector<Seen> Requests() const; // requests that logged in, in order
    std::vector<int> Reports() const;   // reports printed
    int DrawerOpenings() const;
    std::shared_ptr<const Violations> Problems() const { return m_violations; }

private:
    void Handle(const httplib::Request& req, httplib::Response& res);
    bool Authorized(const httplib::Request& req, httplib::Response& res, std::string& user);
    void Route(const std::string& method, const httplib::Request& req, httplib::Response& res, bool service);
    void PostDocument(const nlohmann::json& doc, httplib::Response& res);
    bool CheckItem(const nlohmann::json& item, const std::string& kind, std::string& why) const;
    void GoodsTable(const std::string& method, const std::string& body, httplib::Response& res);
    void Json(httplib::Response& res, const nlohmann::json& body, int status = 200);
    void Error(httplib::Response& res, const std::string& code);
    void Violation(httplib::Response& res, const std::string& what);
    nlohmann::json Append(nlohmann::json doc);

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;

    mutable std::mutex m_lock;
    std::string m_serial = "AB123";
    int64_t m_clock = 1710490830;  // the server reads it as 15.03.2024 10:20:30
    std::string m_user = "admin", m_password = "804152";
    std::string m_serviceUser = "service", m_servicePassword = "390817";
    nlohmann::json m_payReport = nlohmann::json::array();
    nlohmann::json m_desc;
    std::map<int64_t, nlohmann::json> m_goods;
    std::vector<nlohmann::json> m_journal;
    bool m_loseNext = false;
    int32_t m_lastId = 0;
    int32_t m_lastNo = 0;
    int32_t m_lastReceiptNo = 0;
    double m_lastTotal = 0;
    std::deque<Fault> m_faults;
    std::vector<Seen> m_seen;
    std::vector<int> m_reports;
    int m_drawer = 0;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
};

}  // namespace sim
