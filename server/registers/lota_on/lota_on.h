#pragma once
// The Lota ON register link (CLadogaON) and its dispatchers.
//
// The register never speaks first. The server announces itself with address|0xE0, the register
// grants the line with the same byte, the server sends one request frame
// [length][address|0xE0][0x0F][data][sum] and the register answers with
// [length][0x0F][address|0xE0][data][sum], which the server acknowledges with 0x00. A
// dispatcher that reads record by record (journal, goods table) stays current and the server
// announces itself again after each answer. A silent register is announced to four more times,
// one event time-out apart; then the exchange ends with result 255. A register that grants the
// line but never answers the request is given up after as many announcements.
//
// One mutex guards the exchange state and the dispatchers; the port thread holds it while it
// handles what arrived (the record hooks run under it), a command only to start an exchange and
// to read its result.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/devkit/sum_frame.h"
#include "server/transport/serial.h"

class CLadogaON;

// First bytes of the server's requests.
enum LotaOnRequest : uint8_t {
    kLotaOnReadGoods = 0x02,
    kLotaOnGoodsInfo = 0x04,
    kLotaOnClearGoods = 0x06,
    kLotaOnAccessOpen = 0x07,
    kLotaOnAccessClose = 0x08,
    kLotaOnReadJournal = 0x09,
    kLotaOnClearJournal = 0x0A,
    kLotaOnInitInfo = 0x0B,
    kLotaOnAccessService = 0x0C,
    kLotaOnInfo = 0x0D,
    kLotaOnWriteConfig = 0x0E,
    kLotaOnReadConfig = 0x0F,
    kLotaOnDiagnostics = 0xFF,
};

// Result bytes besides the register's own status.
// Goods codes travel as 48-bit numbers.
constexpr unsigned kLotaOnCodeBits = 48;

constexpr uint8_t kLotaOnOk = 0;
constexpr uint8_t kLotaOnZeroCode = 5;
constexpr uint8_t kLotaOnNoAnswer = 255;

class ILadogaONDispatcher {
public:
    explicit ILadogaONDispatcher(CLadogaON* owner) : owner(owner) {}
    virtual ~ILadogaONDispatcher() = default;
    ILadogaONDispatcher(const ILadogaONDispatcher&) = delete;
    ILadogaONDispatcher& operator=(const ILadogaONDispatcher&) = delete;
    // The answer from its first data byte to the check byte; true when it was taken.
    virtual bool Dispatch(std::string_view data);
    virtual void Send() = 0;

    CLadogaON* owner;

protected:
    // The exchange is over for this dispatcher.
    void Finish();
};

// A request of one byte whose answer carries only the result.
class CLadogaONSimpleDispatcher : public ILadogaONDispatcher {
public:
    CLadogaONSimpleDispatcher(CLadogaON* owner, uint8_t request) : ILadogaONDispatcher(owner), request(request) {}
    void Send() override;
    uint8_t request;
};

class CLadogaONInitInfoDispatcher : public ILadogaONDispatcher {
public:
    using ILadogaONDispatcher::ILadogaONDispatcher;
    bool Dispatch(std::string_view data) override;
    void Send() override;
};

class CLadogaONControlDispatcher : public ILadogaONDispatcher {
public:
    using ILadogaONDispatcher::ILadogaONDispatcher;
    bool Dispatch(std::string_view data) override;
    void Send() override;
    bool write = false;
};

class CLadogaONAccessDispatcher : public ILadogaONDispatcher {
public:
    using ILadogaONDispatcher::ILadogaONDispatcher;
    void Send() override;
    int mode = 0;
};

class CLadogaONPluInfoDispatcher : public ILadogaONDispatcher {
public:
    using ILadogaONDispatcher::ILadogaONDispatcher;
    bool Dispatch(std::string_view data) override;
    void Send() override;
    uint32_t value32 = 0;
    uint16_t value16 = 0;
};

// The sales journal, record by record from the start.
class CLadogaONHistoryDispatcher : public ILadogaONDispatcher {
public:
    static constexpr uint16_t kLastRecord = 9999;
    using ILadogaONDispatcher::ILadogaONDispatcher;
    bool Dispatch(std::string_view data) override;
    void Send() override;
    // One journal record (status byte first, check byte last); false refuses it.
    virtual bool OnRecord(std::string_view) { return true; }

    uint16_t number = 0;
    bool clear = false;
    bool refused = false;   // a record was refused: the reading failed
};

// The goods table: read record by record, clear, or write one record.
class CLadogaONPluDispatcher : public ILadogaONDispatcher {
public:
    static constexpr size_t kRecordSize = 66;
    using ILadogaONDispatcher::ILadogaONDispatcher;
    bool Dispatch(std::string_view data) override;
    void Send() override;
    // One goods record with its counter; false refuses it.
    virtual bool OnRecord(const std::string& /*code*/, const std::string& /*name*/, double /*quantity*/,
                          double /*price*/, uint8_t /*byte*/) {
        return true;
    }

    std::string record = std::string(kRecordSize, '\0');
    bool read = true;
    bool clear = false;
    uint16_t number = 0;
    bool refused = false;

private:
    void EndReading();
};

// The link of a register on a serial port. The port belongs to the final device class, which
// declares it as its last member: it stops before anything it calls into goes.
class CLadogaON : public ISerialEvents {
public:
    static constexpr size_t kMaxFrame = 250;
    static constexpr size_t kNameLine = 17;
    static constexpr uint8_t kFrameMark = 0x0F;

    // port: the owner's port, only bound here (it is constructed after this part).
    CLadogaON(CSerial& port, uint8_t address);
    // The port's event time-out for this register.
    static uint32_t EventTimeoutMs();

    void OnReceive(const char* data, size_t length) override;
    void OnTimeout() override;
    virtual bool SendFrame(std::string_view data);

    bool ReadInitInfo();
    bool ReadConfig();
    bool ClearHistory();
    bool ClearPlu();
    bool SetAccess(int mode);
    // price: in the register's units (hundredths with penny), held against its 7 bytes by the caller.
    bool WritePlu(uint16_t number, const std::string& code, const std::string& name, uint8_t byte, bool penny,
                  uint64_t price);
    // The configuration bytes written back.
    bool WriteConfig(uint8_t first, uint8_t second);
    // The journal from its first record / the goods table from record 0, through the record hooks.
    bool ReadJournal();
    bool ReadGoods();
    // The name as the register's character set has it.
    static std::string RecodeName(const std::string& name);
    static const char* ResultText(int result);

    uint8_t Result() const;
    // Puts back the result of an exchange that a later one (closing the register) overwrote.
    void SetResult(uint8_t value);
    std::string FactoryNumber() const;
    std::string DeviceDate() const;
    std::string DeviceTime() const;
    uint32_t Capacity() const;
    bool HistoryByRecords() const;
    std::pair<uint8_t, uint8_t> ConfigBytes() const;

    const uint8_t address;
    CSerial& port;

    // Under the exchange lock.
    uint8_t result = kLotaOnOk;
    bool historyByRecords = true;
    uint32_t capacity = 3999;
    uint8_t config1 = 0, config2 = 0;
    std::string date, time;
    // Log lines read the number on any thread, under a lock of its own.
    void SetFactoryNumber(const std::string& number);
    ILadogaONDispatcher* current = nullptr;

    std::unique_ptr<CLadogaONSimpleDispatcher> diagDispatcher;
    std::unique_ptr<CLadogaONSimpleDispatcher> infoDispatcher;
    std::unique_ptr<CLadogaONInitInfoDispatcher> initInfoDispatcher;
    std::unique_ptr<CLadogaONControlDispatcher> controlDispatcher;
    std::unique_ptr<CLadogaONHistoryDispatcher> historyDispatcher;
    std::unique_ptr<CLadogaONPluDispatcher> pluDispatcher;
    std::unique_ptr<CLadogaONAccessDispatcher> accessDispatcher;
    std::unique_ptr<CLadogaONPluInfoDispatcher> pluInfoDispatcher;

protected:
    // Runs one exchange: `prepare` makes a dispatcher current and fills it, under the lock.
    bool Run(const std::function<void()>& prepare);
    bool LinkUsable();

    mutable std::mutex m_lock;

private:
    friend class ILadogaONDispatcher;
    // Starts (or repeats) the exchange of the current dispatcher; lock held.
    void Announce();
    void HandleFrame();

    mutable std::mutex m_identityLock;
    std::string m_factoryNumber;
    std::condition_variable m_changed;
    devkit::CSumFrameReader m_reader;
    bool m_exchange = false;
    // The current request has gone (at a grant): only then can a frame be its answer; one before
    // it is a late answer of an exchange given up. Announcements again of the same request keep
    // it, so a slow answer to the request that went is still taken.
    bool m_requestSent = false;
    int m_retries = 0;          // event time-outs in a row; any byte clears it
    // Announcements of the current request without its answer: the register's grant clears
    // m_retries, this bounds a register that grants the line and then stays silent.
    int m_requestTries = 0;
    uint64_t m_progress = 0;   // answers taken, for the command's stall deadline
};
