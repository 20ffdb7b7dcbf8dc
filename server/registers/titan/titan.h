#pragma once
// CTitan: the client of the Titan-A register's web interface (HTTP with JSON bodies). Each
// request is one libcurl exchange after an ICMP echo to the register; nothing stays open
// between requests. Every request-level operation returns a Titan result code: 0 success, a
// positive HTTP status, transport code or register error code, or -1 with the text in
// lastErrorText. JSON errors never leave this class.
//
// Texts are wide (UTF-16) inside, UTF-8 on the wire.
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Result codes with texts of their own.
enum TitanCode : int {
    kTitanFailed = -1,              // the text is lastErrorText
    kTitanOk = 0,
    kTitanBadRequest = 400,
    kTitanUnauthorized = 401,
    kTitanForbidden = 403,
    kTitanNotFound = 404,
    kTitanEmptyList = 194,          // the register's answer to an empty goods table
    kTitanNoAnswer = 12002,         // the register does not answer
};

// Report numbers of "/cgi/proc/printreport?".
enum TitanReport : int { kTitanZReport = 0, kTitanXReport = 10 };

// Who the requests log in as. The register's factory accounts are the defaults; the owner may
// put others in from its settings.
struct TitanAccount {
    std::u16string user;
    std::u16string password;
};
inline const TitanAccount kTitanFactoryAccount{u"admin", u"804152"};
inline const TitanAccount kTitanFactoryServiceAccount{u"service", u"390817"};

struct TitanState {
    std::u16string model, name, serial;
    int64_t time = 0, ltime = 0, jrnTime = 0;
    int32_t chkId = 0, currZ = 0, isWrk = 0, begSmen = 0, fiscalization = 0, fskMode = 0, sknoState = 0;
    int result = 0;             // CheckAnswer of the same answer
    std::u16string errorText;   // lastErrorText when result is not 0
};

struct TitanDocument {
    int32_t id = 0, begId = 0, no = 0, operId = 0, pending = 0;
    int64_t datetime = 0;
    std::u16string ui;
    std::u16string kind;            // "L", "Z1", "F", "R", "IO", "VD", "RO" or empty
    std::u16string content = u"[]"; // compact JSON of the kind's member
};

struct TitanLastReceipt {
    double total = 0;
    int32_t number = 0;
    int64_t gmtTime = 0;
    int32_t operations = 0;
};

struct TitanPluItem {
    int64_t code = 0;
    std::u16string name;
    double price = 0;
    int32_t dep = 0, grp = 0, tax = 0;
    double qty = 0;
    uint16_t flg = 0;
};

// ASCII bytes (numbers, library messages) as wide text.
inline std::u16string TitanWidened(std::string_view bytes) { return std::u16string(bytes.begin(), bytes.end()); }
// The text of an answer that could not be read.
inline std::u16string TitanAnswerError(const std::exception& e) {
    return u"Ошибка в ответе: " + TitanWidened(e.what());
}

// An answer's JSON (from wide text); throws on what is no JSON, and on nesting deeper than any
// answer of the register, which the recursive writer of JSON text could not follow.
nlohmann::json ParseTitanJson(std::u16string_view text);

// Zlib inflate of a whole body (with its zlib header); 0 on success, else the zlib error.
int InflateBody(std::string_view input, std::string& output);

class CTitan {
public:
    CTitan();
    virtual ~CTitan() = default;
    CTitan(const CTitan&) = delete;
    CTitan& operator=(const CTitan&) = delete;

    std::u16string host;              // dotted IPv4 address
    int port = 80;
    TitanAccount account;             // every request but the clock's
    TitanAccount serviceAccount;      // the clock
    std::map<int, std::u16string> errorDescriptions;
    std::u16string lastErrorText;
    nlohmann::json document;          // the document under construction

    // ---- one request
    // verb: GET, POST, PUT, PATCH or DELETE (the last three travel as POST with an override
    // header). The answer is the body of a 200, "Status:" and a number, or empty.
    std::u16string Request(std::u16string_view path, std::u16string_view verb, std::u16string_view body);
    std::u16string Get(std::u16string_view path) { return Request(path, u"GET", u""); }
    std::u16string Post(std::u16string_view path, std::u16string_view body) { return Request(path, u"POST", body); }
    int CheckAnswer(std::u16string_view answer);
    std::u16string GetErrorText(int code);
    int LoadErrorDescriptions();

    // ---- the register's requests
    int GetState(TitanState& state);
    bool ParseState(std::u16string_view answer, TitanState& state, std::u16string& errorText);
    bool BeginReceipt() { return Begin("F"); }
    bool BeginReturn() { return Begin("R"); }
    bool BeginCashInOut() { return Begin("IO"); }
    bool AddSale(int ctype, int64_t code, std::u16string_view name, double price, double qty, int dep, int tax,
                 int grp, std::u16string_view mark1, std::u16string_view mark2);
    bool AddDiscount(double amount, bool wholeReceipt);
    bool AddPayment(double amount, int form);
    bool AddCashInOut(double amount);
    bool AddComment(std::u16string_view text);
    int PostDocument();
    int PrintCopy(int number);
    int ReadJournal(std::vector<TitanDocument>& documents);
    int GetDocument(uint32_t id, TitanDocument& doc);
    bool ParseDocument(std::u16string_view text, TitanDocument& doc, std::u16string& errorText);
    bool ParseLastReceipt(std::u16string_view answer, TitanLastReceipt& receipt, std::u16string& errorText);
    int GetPayReport(std::map<int, double>& sums);
    int PrintReport(int number);
    int SetClock(int year, int month, int day, int hour, int minute, int second);
    // Takes the items over (the list is empty afterwards). replace: the whole table (PUT).
    int SendPluTable(std::vector<TitanPluItem>& items, bool replace);
    int DeletePlu(int64_t code);

    // Rounding to n decimals, halves away from zero.
    static double Round(double value, int decimals);

protected:
    // A failure of the exchange itself, or a check it could not make, for the owner's log.
    virtual void OnTransportError(const std::u16string& /*text*/) {}

private:
    bool Begin(const char* member);
    bool AddItem(const char* member, nlohmann::json value);
    std::u16string Status(long code) const;
};
