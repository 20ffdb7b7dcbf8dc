#pragma once
// The manager's server link: the request layer plus what the manager does with replies (error
// boxes, a progress bar, the server's log file). No GUI here: the shell implements the two small
// interfaces below. Texts at this edge are UTF-8; the wire stays code page 1251.
#include <climits>
#include <functional>
#include <string>

#include "link/ravl_service.h"
#include "link/sclient_socket.h"

// The shell's message box: caption "Ошибка", warning icon, owned by the main window when it exists.
class IRavlErrorBox {
public:
    virtual ~IRavlErrorBox() = default;
    virtual void ShowError(const std::string& textUtf8) = 0;
};

// A progress bar moved from progress lines; the shell marshals the calls to its GUI thread.
class IRavlProgress {
public:
    virtual ~IRavlProgress() = default;
    virtual void SetRange(int low, int high) = 0;
    virtual void SetPos(int pos) = 0;
};

// Where a waiting request runs: the shell's keeps its windows painting (and their input off)
// while the request runs on another thread, and past a moment says what is waited for (noteUtf8)
// with a way to give the wait up. Without one, the caller's thread waits.
class IRavlWaiter {
public:
    virtual ~IRavlWaiter() = default;
    // Runs the request and returns its result, once it has ended. A user who gives the wait up
    // has giveUp called on the waiting thread; the request then ends at once, and is waited for.
    virtual bool WaitForServer(const std::string& noteUtf8, const std::function<bool()>& request,
                               const std::function<void()>& giveUp) = 0;
};

class CRavlSocket : public CSClientSocket {
public:
    CRavlSocket() = default;
    ~CRavlSocket() override;

    void SetErrorBox(IRavlErrorBox* box) { m_errorBox = box; }
    void SetWaiter(IRavlWaiter* waiter) { m_waiter = waiter; }
    // Set for the time of one request and back to null afterwards.
    void SetProgress(IRavlProgress* progress) { m_progress = progress; }

    // Host in UTF-8. Ends an open connection; a host that does not resolve shows up later as a
    // failed connect.
    void SetServer(const std::string& host, int port);

    // True for an error reply; shows the text after "ERROR:" when show is set (a wait the user
    // gave up is not shown: the user knows).
    bool CheckErrorReply(const std::string& reply, bool show);
    // True for a progress line; moves the progress bar when one is set.
    bool UpdateProgress(const std::string& reply);
    // Follows a sent command to its final line: true with the text after "OK:" in reply, false
    // when an error was reported (reply unchanged).
    bool SendAndWait(std::string& reply, bool show);

    // The waiting form: sends the UTF-8 command line and follows it; reply gets the text after "OK:".
    bool Execute(const std::string& line, std::string& reply, bool show);
    // The following form, for long device loads on worker threads: returns when the final line
    // arrives, the connection drops, or no line has come for the reply time limit.
    bool Follow(const std::string& line, std::string& reply, bool show);

    // Service requests of one device (eqId): true when the final reply was "OK:"; the out fields
    // are written only then. An error reply is shown in the error box.
    bool GetConfigDigi(int eqId, DigiConfig& c);
    // SET_DOPINFO, then SET_CONFIG only when that succeeded.
    bool SetConfigDigi(int eqId, const DigiConfig& c);
    bool SetConfigBizerba(int eqId, const BizerbaConfig& c);
    bool SetConfigMera(int eqId, const MeraConfig& c);
    bool GetConfigMassaK(int eqId, MassaKConfig& c);
    bool SetConfigMassaK(int eqId, const MassaKConfig& c);
    bool GetConfigLotaON(int eqId, LotaOnConfig& c);
    bool GetConfigMettler(int eqId, MettlerConfig& c);
    bool SetConfigMettler(int eqId, const MettlerConfig& c);
    bool GetConfigCas(int eqId, CasConfig& c);
    bool SetConfigCas(int eqId, const CasConfig& c);
    bool GetConfigShtrihPrint(int eqId, ShtrihPrintConfig& c);
    bool SetConfigShtrihPrint(int eqId, const ShtrihPrintConfig& c);
    bool GetConfigCASCL(int eqId, CasClConfig& c);
    bool SetConfigCASCL(int eqId, const CasClConfig& c);
    bool GetConfigMassaVPM(int eqId, MassaVpmConfig& c);
    bool SetConfigMassaVPM(int eqId, const MassaVpmConfig& c);
    // The terminal's whole answer replaces the authorisation code.
    bool TestPaymentTerminal(int eqId, int operation, double amount, std::string& code);
    // The equipment test; no field is written when the answer holds no TAB.
    bool GetInfo(int eqId, DeviceInformation& d);

    // The whole log file of the server (UTF-8); an error reply is shown when show is set. At most
    // maxChunks chunks are read, so a server whose log never ends cannot hold the caller.
    bool GetLogFile(std::string& text, bool show = true, int maxChunks = INT_MAX);

private:
    std::string NextWorkingText(uint64_t& lines, std::chrono::steady_clock::time_point& lastLine);
    // A request given up by the user ends with kGivenUpText; its late reply is never read (the
    // connection goes), so the next command gets its own.
    bool Waited(const std::function<bool()>& request);
    bool ExecuteNow(const std::string& line, std::string& reply, bool show);

    IRavlErrorBox* m_errorBox = nullptr;
    IRavlWaiter* m_waiter = nullptr;
    IRavlProgress* m_progress = nullptr;
    std::string m_host;   // UTF-8, as the waiting window names the server
    int m_port = 0;
};
