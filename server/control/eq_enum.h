#pragma once
// The equipment table: the device objects of this server in 256 slots, the factory that makes
// them from equipment rows, and the routing of device commands to them.
//
// Devices are shared-owned: a command holds its device while it runs, so a reload or an
// EQ_UPDATE that replaces the device never deletes it under the command, and changes of the
// table wait until the device's running command has ended before they close its link.
// A device runs one command at a time, whoever the caller is (control connection or the
// command-file exchange with connection -1).
#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ICashReg;
struct EquipmentRecord;

class CEqEnum {
public:
    static constexpr int kSlots = 256;
    static constexpr int kStartLimit = 255;   // a start places at most this many devices
    static constexpr size_t kServiceAnswerSize = 4096;

    // The table starts busy and empty (the start fills it and then calls SetBusy(false)).
    // penny: the server-wide setting handed to every device made by CreateDevice.
    explicit CEqEnum(int penny = 0);
    ~CEqEnum();
    CEqEnum(const CEqEnum&) = delete;
    CEqEnum& operator=(const CEqEnum&) = delete;

    // The factory: the device of one equipment row with its link set up (not opened), or none.
    std::shared_ptr<ICashReg> CreateDevice(const EquipmentRecord& row);

    // Filling and emptying (server start and stop).
    void SetBusy(bool busy);
    bool IsBusy() const;
    // Places a device in the first empty slot below `limit`; the slot, or -1 when none is free.
    int Place(std::shared_ptr<ICashReg> device, int limit = kSlots);
    // The start's placing of a device made from one of this server's rows: beyond 255 devices
    // it logs that the device is not connected and drops it; otherwise it opens the device's
    // serial link and places it. True when placed.
    bool AddAtStart(std::shared_ptr<ICashReg> device);
    // Number of devices in the table.
    int Count() const;
    // The devices in slot order (none while the table is busy), for the watchdog's link care.
    std::vector<std::shared_ptr<ICashReg>> Devices() const;
    // Makes the table busy, waits for every running command to end, closes each device's
    // serial link and drops the devices. The table stays busy.
    void RemoveAll();
    // EQ_UPDATE: removes the device of eqId (after its running command, if any, has ended) and
    // places the device of the row, when given, in the first empty of all 256 slots.
    // Changes of the table never overlap. False, changing nothing, while the table is busy
    // (being filled or emptied).
    bool Replace(int eqId, const EquipmentRecord* row);

    // A device that may serve a command, or none after a refusal (logged and replied to the
    // connection). Does not take the device.
    std::shared_ptr<ICashReg> FindDevice(int eqId, int connection);
    // The device of eqId without any check (GET_INFO); none while busy or unknown.
    std::shared_ptr<ICashReg> Lookup(int eqId) const;

    // The routing of the device commands; each replies the refusal or the device's error text
    // to the connection itself and returns whether the device operation succeeded.
    bool SendPlu(int eqId, bool markedOnly, int connection);
    bool SendClients(int eqId, bool markedOnly, int connection);
    bool GetHistory(int eqId, int connection);
    bool PrintLabels(int eqId, int connection);
    bool PrintTicket(int eqId, const std::string& password, uint8_t type, double cash, double cheque,
                     double credit, double card, int& number, std::string& date, std::string& time,
                     int connection);
    bool Service(int eqId, const std::string& command, std::string& answer, int connection);
    bool OpenCashier(int eqId, const std::string& password, int connection);
    bool CloseCashier(int eqId, int connection);

    // Why a device cannot serve (the command-file exchange).
    std::string GetStateText(int eqId);

    // The text replied while the table is busy or absent.
    static const char* const kBusyText;

private:
    struct Slot {
        std::shared_ptr<ICashReg> device;
        bool taken = false;     // a command runs on the device
        bool retiring = false;  // an EQ_UPDATE waits to remove it
    };

    // Finds and checks the device of eqId, and takes it for one command when `take` is set
    // (finding it free and taking it are one step under the lock). Refusals are logged and
    // replied to the connection here.
    std::shared_ptr<ICashReg> Acquire(int eqId, int connection, bool take);
    void Release(const std::shared_ptr<ICashReg>& device);
    template <typename Op>
    bool Route(int eqId, int connection, Op op);
    // Refusal checks of FindDevice; empty when the device may serve.
    std::string CheckDevice(const std::shared_ptr<ICashReg>& device, int eqId) const;
    int FindSlotLocked(int eqId) const;
    void Refuse(const std::string& text, int connection) const;
    void SetUpLink(ICashReg& device, const EquipmentRecord& row, bool trace);

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    std::mutex m_changeMutex;   // one change of the table at a time (EQ_UPDATE, stop)
    bool m_busy = true;
    int m_penny = 0;
    std::array<Slot, kSlots> m_slots;
};

// The process's equipment table; none between the stop and the start of a reload. Callers hold
// the returned pointer for the duration of their use.
std::shared_ptr<CEqEnum> EqEnum();
void SetEqEnum(std::shared_ptr<CEqEnum> table);

// Device trace switch: the DWORD named by the eqId under HKLM "SOFTWARE\Kormin\Ravlen\Tracer".
bool IsTraceEnabled(int eqId);
// The device's trace file: Trace<eqId>.log in the log folder.
std::string TraceFileName(int eqId);
