#pragma once
// A device class for the control-protocol tests: registered in the factory for a type by the
// test, it answers at once, sends progress lines, records what it was asked and can be held
// inside an operation until the test releases it.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/device/cash_reg.h"
#include "server/devkit/pass_worker.h"

// What a test sets for, and reads back from, the devices of one eqId.
struct TestDeviceScript {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;             // operations wait inside while set
    int inside = 0;                // operations now inside
    int alive = 0;                 // device objects of this eqId not yet destroyed
    int made = 0;                  // device objects made
    std::vector<std::string> calls;
    bool fail = false;             // operations fail with lastError failCode
    int failCode = -6;
    bool raise = false;            // operations throw std::runtime_error("device fault")
    int progressRows = 0;          // LoadPlu/LoadClients/ReadHistory/PrintLabels send this many
    bool talks = false;            // GetInfo asks the device: an operation like the others
    std::string info = "info";
    std::string serviceAnswer = "answer";
    bool workHeld = false;         // SERVICE "work" starts a work that waits while set

    void Hold();
    void Release();
    bool WaitInside(int n);        // until n operations are inside (false after 10 s)
    std::string LastCall();
    size_t CallCount();
};

// The script of an eqId (created on first use, lives for the process).
TestDeviceScript& ScriptOf(int eqId);
void ResetScripts();

class CTestDevice : public ICashReg {
public:
    CTestDevice(int eqId, const char* sectionId, int penny, uint8_t mode, std::string eqInfo);
    ~CTestDevice() override;

    std::string GetName() override;
    bool LoadPlu(bool markedOnly) override;
    bool LoadClients(bool markedOnly) override;
    bool ReadHistory() override;
    bool PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque, double credit,
                     double card, int& number, std::string& date, std::string& time) override;
    bool PrintLabels() override;
    bool Service(const std::string& command, std::string& answer, size_t answerSize) override;
    bool OpenCashier(const std::string& password) override;
    bool CloseCashier() override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    bool InfoTalks() const override;

    const std::string eqInfo;   // from the equipment row, shown by GetInfo

    // What its "register" is in the middle of, set by a test, handed on as any family's.
    struct State {
        bool middle = false;
        bool InTheMiddle() const { return middle; }
    };
    using Talk = CTalkOf<State>;
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    void TakeOver(const LineSeat& seat) override { m_talk.TakeOver(seat); }
    // Recorded as the call "LineChanged".
    void LineChanged(const LineSeat& seat) override;

private:
    CConversationOf<Talk> m_talk;
    // SERVICE "work": a work that outlives its command, as a register's payment does; once let go
    // it leaves the register in the middle of something.
    devkit::CPassWorker m_worker{"[Test]"};
    // withProgress: send the script's progressRows lines (read under its lock).
    bool Run(const std::string& call, bool withProgress = false);
    TestDeviceScript& m_script;
};

// Registers CTestDevice as the constructor of eqType; the destructor removes it again.
class TestDeviceType {
public:
    explicit TestDeviceType(int eqType);
    ~TestDeviceType();

private:
    int m_type;
};

class CSerial;
class CClientSocket;
class CServerSocket;

// A test device with the link its row's interface asks for: a serial port (0), a client
// socket (1) or a listener (5) that records what callers send it.
class CTestLinkDevice : public CTestDevice {
public:
    CTestLinkDevice(int eqId, const char* sectionId, int penny, uint8_t mode, std::string eqInfo, int interface);
    ~CTestLinkDevice() override;

    CSerial* GetSerial() override;
    CClientSocket* GetClientSocket() override;
    CServerSocket* GetServerSocket() override;

    std::string Received();   // bytes the listener got so far

private:
    class Listener;
    std::unique_ptr<CSerial> m_serial;
    std::unique_ptr<CClientSocket> m_client;
    std::unique_ptr<Listener> m_listener;
};

// Registers CTestLinkDevice for eqType while it lives.
class TestLinkDeviceType {
public:
    explicit TestLinkDeviceType(int eqType);
    ~TestLinkDeviceType();

private:
    int m_type;
};
