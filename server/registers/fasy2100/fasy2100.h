#pragma once
// The Fasy 2100 and Fasy 1202 register link (CFasy2100) and its dispatchers.
//
// The register is the active side and the server never polls. Both ways a frame is
//   ETX, length (whole frame + 32), header, text, two check characters, EOT
// where the check is the sum of every byte before it taken as signed bytes, low 12 bits, sent as
// two characters of six bits plus 32. The register's length character is a signed byte: a frame
// of 96 bytes or more is never taken. A text of exactly 10 characters is a greeting; a longer one
// names its kind at index 10: 'H' greeting, 'I' goods, 'S' journal, 'C' client. Each gets one
// answer frame that echoes the request's header, made upper case with Cyrillic letters sent as
// the register's look-alikes (Ё as Е, which it lacks); a journal record the server could not store gets none, so the
// register sends it again.
//
// All of it runs on the port thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/device/conversation.h"
#include "server/transport/serial.h"

class CFasy2100;

// What the register and the server are in the middle of between messages: the journal record
// stored last (to know its repeat), the receipt or cash document under way with its operator,
// number and client. The port thread sets it; log lines read the register id on any thread.
struct Fasy2100State {
    std::string registerId;      // from the greeting
    std::string key;             // of the last journal record stored
    int operatorId = 0;
    int document = 0;            // of the cash document
    char mark = ' ';             // of the cash document
    bool cashOpen = false;       // AI came, AF not yet
    int receipt = 0;
    bool receiptOpen = false;    // CI came, CF not yet
    bool codeAnnounced = false;  // CA waits for its sale line
    bool recordHeard = false;    // a journal record came: codeAnnounced is known, not on the rows
    bool sumMismatch = false;    // CT differed from the stored rows
    std::string client;          // attached, 13 characters
    // A frame the register had begun on the line when its device last read it (from its ETX):
    // the device made next on the line completes it.
    std::string frame;

    // A record number kept to spot its repeat is nothing the register is in the middle of.
    bool InTheMiddle() const {
        return cashOpen || receiptOpen || codeAnnounced || !client.empty() || !frame.empty();
    }
};
using CFasy2100Talk = CTalkOf<Fasy2100State>;

// The frame around a text as it goes on the wire (the text already in the register's letters).
std::string Fasy2100Frame(char header, std::string_view text);
// The two check characters of the bytes before them.
std::string Fasy2100Check(std::string_view bytes);
// Upper case, Cyrillic letters replaced by the register's characters.
std::string Fasy2100Text(std::string_view text);

// One message kind. Dispatch keeps its part of the message and returns the answer, or none when
// the register is to get no answer.
class IFasy2100Dispatcher {
public:
    virtual ~IFasy2100Dispatcher() = default;
    virtual std::optional<std::string> Dispatch(std::string_view message) = 0;
};

class CF2100HelloDispatcher : public IFasy2100Dispatcher {
public:
    static constexpr size_t kKept = 99;
    std::optional<std::string> Dispatch(std::string_view message) override;
    virtual std::string BuildAnswer();
    std::string message;
};

// Goods and client requests: the message from index 11 is the request, always answered.
class CF2100RequestDispatcher : public IFasy2100Dispatcher {
public:
    std::optional<std::string> Dispatch(std::string_view message) override;
    virtual std::string BuildAnswer() = 0;
    std::string request;   // from index 11
};

class CF2100PluDispatcher : public CF2100RequestDispatcher {
public:
    std::string BuildAnswer() override { return ""; }
};

class CF2100ClientDispatcher : public CF2100RequestDispatcher {
public:
    std::string BuildAnswer() override { return "EA"; }
};

// Journal records carry a four-character key; the register repeats a record until it is
// answered, so a repeat of the last key stored (the conversation's) is not stored twice.
class CF2100HistoryDispatcher : public IFasy2100Dispatcher {
public:
    explicit CF2100HistoryDispatcher(CFasy2100& link) : m_link(link) {}
    std::optional<std::string> Dispatch(std::string_view message) override;
    // The record is stored: "" (answered); none refuses it.
    virtual std::optional<std::string> BuildAnswer();
    std::string record;    // from index 15

private:
    CFasy2100& m_link;
};

class CFasy2100 : public ISerialEvents {
public:
    static constexpr size_t kMaxKept = 250;
    static constexpr size_t kMaxText = 240;
    static constexpr size_t kGreetingLength = 10;

    explicit CFasy2100(CSerial& port);

    void OnReceive(const char* data, size_t length) override;
    bool SendText(std::string_view text);
    // The conversation with the register (the device's, when the link belongs to one).
    virtual CTalkRef<CFasy2100Talk> Talk() { return CTalkRef<CFasy2100Talk>(m_ownTalk); }
    // A message other than a greeting is about to be handled: the device settles whose
    // conversation it goes on with before the dispatcher reads it.
    virtual void BeforeRequest() {}
    // A frame the register had begun on the line of the device before (port thread not running).
    void ResumeFrame(const std::string& bytes);

    std::unique_ptr<CF2100HelloDispatcher> helloDispatcher;
    std::unique_ptr<CF2100PluDispatcher> pluDispatcher;
    std::unique_ptr<CF2100HistoryDispatcher> historyDispatcher;
    std::unique_ptr<CF2100ClientDispatcher> clientDispatcher;

    CSerial& port;

protected:
    // What is held of a frame not yet whole ("" when none) once the port thread's bytes are taken:
    // the device made next completes it when this device ends in between.
    virtual void KeepFrame(const std::string& /*bytes*/) {}

private:
    void Take(std::string_view chunk);
    void HandleFrame();
    void KeepPartial();
    IFasy2100Dispatcher* Route(std::string_view message) const;

    std::string m_rx;   // port thread only
    bool m_kept = false;   // m_rx was kept last (KeepFrame) while not empty
    char m_header = ' ';
    CFasy2100Talk m_ownTalk;
};
