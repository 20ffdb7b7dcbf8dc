#pragma once
// The equipment table: the device objects of this server in 256 slots, the factory that makes
// them from equipment rows, and the routing of device commands to them.
//
// Devices are shared-owned: a command holds its device while it runs, so a reload or an
// EQ_UPDATE that replaces the device never deletes it under the command, and changes of the
// table wait until the device's running command has ended before they close its link.
// A device runs one command at a time, whoever the caller is (control connection or the
// command-file exchange with connection -1).
//
// Whatever talks to a device holds it, so that exchanges never interleave on its line: the
// commands, a device's work on another (WorkOn, WorkOnLinked), and the short holds: the watchdog putting a link
// back, a GET_INFO whose device talks to answer it, the read of a state text. A command that finds a short hold waits for it
// (bounded) rather than being refused. A GET_INFO never waits for a command: it answers from
// what the device's exchanges last learned (ICashReg::KnownInfo), and one that finds another
// GET_INFO asking the device shares its answer.
#include <array>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/read_mostly_mutex.h"
#include "common/shutdown.h"
#include "server/device/device_hooks.h"

class CSerial;
class ICashReg;
struct DeviceLine;
struct EquipmentRecord;

// The outcome of a routed device command. On failure `error` holds the refusal or the device's
// error text; the caller replies it (a control connection) or drops it (the command files).
struct DeviceResult {
    bool ok = false;
    std::string error;
    explicit operator bool() const { return ok; }
};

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
    // A row refused by name keeps its reason in the table (RowRefusal) until it makes a device.
    std::shared_ptr<ICashReg> CreateDevice(const EquipmentRecord& row);
    // Why the row of eqId made no device in this table, as logged; empty when it made one, or
    // when nothing was told.
    std::string RowRefusal(int eqId) const;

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
    // Opens the links of the devices of this table that waited for a line a device which was
    // ending held and has let go now (server/control/line_holds.h), each held as a command holds
    // it (a short hold is waited for, bounded); one that cannot be held is left to the next call
    // (the watchdog's pass).
    void OpenWaitingLinks();
    // The devices in slot order (none while the table is busy), for the watchdog's link care.
    std::vector<std::shared_ptr<ICashReg>> Devices() const;
    // Makes the table busy, waits for the changes under way (Replace) and every running command
    // to end, closes each device's serial link and drops the devices. The table stays busy.
    void RemoveAll();
    // EQ_UPDATE: removes the device of eqId (after its running command, if any, has ended) and
    // places the device of the row, when given, in the first empty of all 256 slots.
    // Two changes of one eqId run one after the other; changes of different eqIds run at once,
    // and emptying the table waits for them all. False, changing nothing, while the table is
    // busy (being filled or emptied) or the process stops; false, making no device, when the
    // stop begins while the device of eqId ends.
    bool Replace(int eqId, const EquipmentRecord* row);
    // What EQ_UPDATE makes of the row, read once the change's turn has come (so two saves of one
    // row apply in the order their changes run): a device made from it, none, or the device kept
    // as it is (the row could not be read).
    enum class RowAtTurn { Make, Remove, Keep };
    using RowReader = std::function<RowAtTurn(EquipmentRecord& row)>;
    // Replace with the row read by `read` when the turn comes; false, reading nothing, as above.
    bool Replace(int eqId, const RowReader& read);

    // A device that may serve a command, or none after a refusal (logged). Does not take the
    // device.
    std::shared_ptr<ICashReg> FindDevice(int eqId);
    // The device of eqId without any check (GET_INFO); none while busy or unknown. `busy`, when
    // given, tells which of the two it was.
    std::shared_ptr<ICashReg> Lookup(int eqId, bool* busy = nullptr) const;
    // The table is not busy and holds this device as that of eqId.
    bool Holds(int eqId, const ICashReg* device) const;

    // The routing of the device commands: each takes the device for the connection (the
    // device's progress lines go there) and returns the outcome for the caller to reply.
    DeviceResult SendPlu(int eqId, bool markedOnly, int connection);
    DeviceResult SendClients(int eqId, bool markedOnly, int connection);
    DeviceResult GetHistory(int eqId, int connection);
    DeviceResult PrintLabels(int eqId, int connection);
    // A type that no byte holds is the device's to refuse (ICashReg::RefuseDocumentType).
    DeviceResult PrintTicket(int eqId, const std::string& password, long long type, double cash, double cheque,
                             double credit, double card, int& number, std::string& date, std::string& time,
                             int connection);
    DeviceResult Service(int eqId, const std::string& command, std::string& answer, int connection);
    DeviceResult OpenCashier(int eqId, const std::string& password, int connection);
    DeviceResult CloseCashier(int eqId, int connection);

    // GET_INFO's question to a device of this table whose GetInfo talks (ICashReg::InfoTalks;
    // AskCurrentInfo asks the others directly): the device is held for it, or answers from what
    // it knows while a command or the watchdog holds it, or shares the answer of the GET_INFO
    // that is asking it.
    void GetInfo(const std::shared_ptr<ICashReg>& device, std::string& info, size_t size, int& flag);
    // Why a device cannot serve (the command-file exchange): the table's texts, else the error
    // text of the device's last failed command as it stood when that command ended (a GET_INFO
    // since then changes nothing), else the device's own text, read while holding it briefly.
    std::string GetStateText(int eqId);
    // Runs `care` holding the device as a command does, its serial link held by this thread
    // (the watchdog's care of links). False, running nothing, while a command holds the device,
    // an EQ_UPDATE waits for it, the table is busy or the device is no longer in it.
    bool CareFor(const std::shared_ptr<ICashReg>& device, const std::function<void(ICashReg&)>& care);
    // Runs `work` on a device of the table that another device has found (a terminal printing its
    // slip on its register), holding it as a command does; a short hold is waited for. False,
    // running nothing, while a command holds the device, an EQ_UPDATE waits for it, the table is
    // busy or the device is no longer in it.
    bool WorkOn(const std::shared_ptr<ICashReg>& device, const std::function<void(ICashReg&)>& work);
    // A device's work on another that its row names (a register's card payment on the terminal of
    // its paymTermId, WorkOnLinkedDevice): the device of eqId is found and checked as for a
    // command and held as a command holds it for the whole of `work`, so that no command, GET_INFO
    // or other device's work reaches its line meanwhile. A short hold is waited for (bounded); a
    // command or another work holding it refuses at once, as a command is refused. Refusals are
    // logged as FindDevice logs them.
    LinkedHold WorkOnLinked(int eqId, const std::function<void(ICashReg&)>& work);

    // The text replied while the table is busy or absent.
    static const char* const kBusyText;
    // Logs and returns the refusal of a device number that names no device, as written by the
    // client (also one too large for any eqId).
    static std::string RefuseUnknown(const std::string& eqIdText);

private:
    // Who holds a device. All but Command are short holds.
    enum class Holder : uint8_t { None, Command, Watchdog, Info, State };
    struct Slot {
        std::shared_ptr<ICashReg> device;
        Holder holder = Holder::None;
        bool retiring = false;      // an EQ_UPDATE waits to remove it
        int commandsWaiting = 0;    // commands waiting for a short hold to end
        uint64_t infoRounds = 0;    // GET_INFO holds that have ended
        bool failed = false;        // the last command failed with `error`
        std::string error;
        bool Taken() const { return holder != Holder::None; }
        bool ShortHold() const { return Taken() && holder != Holder::Command; }
    };
    static constexpr int kNoEqId = INT_MIN;   // in m_eqIds: an empty slot

    // One command's hold on a device: the device is released when the lease ends, however the
    // command ends (a throwing operation included), so emptying the table never waits forever.
    class Lease {
    public:
        Lease() = default;
        Lease(CEqEnum& table, std::shared_ptr<ICashReg> device) : m_table(&table), m_device(std::move(device)) {}
        ~Lease() { Reset(); }
        Lease(Lease&& other) noexcept
            : m_table(other.m_table), m_device(std::move(other.m_device)), m_outcome(other.m_outcome),
              m_ok(other.m_ok), m_error(std::move(other.m_error)) {}
        Lease& operator=(Lease&& other) noexcept {
            if (this != &other) {
                Reset();
                m_table = other.m_table;
                m_device = std::move(other.m_device);
                m_outcome = other.m_outcome;
                m_ok = other.m_ok;
                m_error = std::move(other.m_error);
            }
            return *this;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ICashReg& operator*() const { return *m_device; }
        explicit operator bool() const { return m_device != nullptr; }
        // A command's outcome, kept in the slot when the lease ends (GetStateText).
        void SetOutcome(bool ok, std::string error) {
            m_outcome = true;
            m_ok = ok;
            m_error = std::move(error);
        }
        void Reset();

    private:
        friend class CEqEnum;
        CEqEnum* m_table = nullptr;
        std::shared_ptr<ICashReg> m_device;
        bool m_outcome = false;
        bool m_ok = false;
        std::string m_error;
    };

    // Finds and checks the device of eqId (finding it free and taking it are one step under the
    // lock). With `take` the device is held by `*lease` for the command; without, it is only
    // looked up. On a refusal the device is empty and `refusal` says why (logged here unless it
    // is the busy table's); `taken`, when given, gets the device that another holds.
    std::shared_ptr<ICashReg> Acquire(int eqId, int connection, bool take, Lease* lease, std::string& refusal,
                                      std::shared_ptr<ICashReg>* taken = nullptr);
    // Waits (bounded) while a short hold keeps the device of `slot` from a command; the slot of
    // eqId afterwards, -1 when the table went busy or no longer holds a device of eqId.
    int WaitShortHold(std::unique_lock<CReadMostlyMutex>& lock, int slot, int eqId);
    // Takes the free device of `slot` for `holder`; false when it is held, retiring, or (for a
    // GET_INFO) wanted by a waiting command.
    bool TakeSlot(int slot, Holder holder, Lease& lease);
    // Runs `work` holding a device found beforehand, its serial link held by this thread (CareFor,
    // WorkOn); false, running nothing, when it cannot be taken or the table no longer holds it. A
    // command's hold waits for a short one.
    bool RunHeld(const std::shared_ptr<ICashReg>& device, Holder holder, const std::function<void(ICashReg&)>& work);
    void Release(const std::shared_ptr<ICashReg>& device, const Lease& lease);
    template <typename Op>
    DeviceResult Route(int eqId, int connection, Op op);
    // The link check of FindDevice; empty when the device may serve. `held`: the caller holds
    // the device, so a port whose thread has ended may be closed; otherwise it is only looked at.
    std::string CheckLink(const std::shared_ptr<ICashReg>& device, int eqId, bool held) const;
    // Replace once no other change of eqId runs.
    bool ReplaceDevice(int eqId, const EquipmentRecord* row);
    int FindSlotLocked(int eqId) const;
    void ClearSlotLocked(int slot);
    // The link of the device as the row sets it, on the device's line (formed once, with the
    // row's address); a network link is opened only with `open` (the device holds its line). A
    // serial port opens when the device is placed (OpenSerial).
    static void SetUpLink(ICashReg& device, const EquipmentRecord& row, const DeviceLine& line, bool trace,
                          bool open);
    // Opens the device's serial port unless the device waits for its line.
    static void OpenSerial(ICashReg& device);
    // The one road by which devices end (stop, reload, EQ_UPDATE, a deleted row), taken once no
    // command holds them: the requests of their registers in hand are answered first, on the
    // threads of the families and on the links' own threads, and only then are the links closed;
    // the caller drops the devices after. Bounded by the exchanges' own time-outs, and at worst
    // by eqenum.finish, or the stop's deadline (common/shutdown.h), whatever a link's own thread
    // is inside: what outlives the bound (a work, a port thread's hand-over, the port's close that
    // waits for it) goes on on the thread that lets the device go (server/control/ending_devices.h).
    static void EndDevices(const std::vector<std::shared_ptr<ICashReg>>& devices);
    // Closes the serial port of a device that ends for good, and lets its line go.
    static void EndSerialLink(ICashReg& device);

    // Shared by the look-ups (GET_INFO from every client), exclusive for every change.
    mutable CReadMostlyMutex m_mutex;
    std::condition_variable_any m_released;
    std::vector<int> m_changing;   // the eqIds whose change (Replace) is under way
    bool m_busy = true;
    int m_penny = 0;
    std::array<Slot, kSlots> m_slots;
    // The eqIds of the slots' devices, apart from the slots so that a look-up reads a few cache
    // lines instead of every slot.
    std::array<int, kSlots> m_eqIds;
    // The first slot of each eqId in m_eqIds: every GET_INFO looks its device up, and a walk of all
    // 256 cost it more than the rest of its work in the server's own code.
    std::unordered_map<int, int> m_firstSlot;
    // Why rows of this table made no device (one entry per row at most).
    std::unordered_map<int, std::string> m_refusals;
    void KeepRefusal(int eqId, const std::string& reason);
    void SetSlotEqIdLocked(int slot, int eqId);
    // Last: a stop wakes the waits on m_released to see its deadline.
    CStopWake m_stopWake;
};

// The process's equipment table; none between the stop and the start of a reload. Callers hold
// the returned pointer for the duration of their use.
std::shared_ptr<CEqEnum> EqEnum();
void SetEqEnum(std::shared_ptr<CEqEnum> table);
// GET_INFO's reads of the process's table, without taking a share of the table itself (every
// client would otherwise count one shared counter up and down). LookupCurrent's `busy` is set
// when there is no table or it is busy, rather than not knowing eqId.
std::shared_ptr<ICashReg> LookupCurrent(int eqId, bool& busy);
bool CurrentTableHolds(int eqId, const ICashReg* device);
// CEqEnum::RowRefusal of the process's table; empty when there is none.
std::string CurrentRowRefusal(int eqId);
// GET_INFO's question to a device found by LookupCurrent: one whose GetInfo only looks is asked
// without the table; one whose GetInfo talks goes through the current table (CEqEnum::GetInfo),
// and answers what it knows when there is none.
void AskCurrentInfo(const std::shared_ptr<ICashReg>& device, std::string& info, size_t size, int& flag);

// Device trace switch: the DWORD named by the eqId under HKLM "SOFTWARE\Kormin\Ravlen\Tracer".
bool IsTraceEnabled(int eqId);
// The device's trace file: Trace<eqId>.log in the log folder.
std::string TraceFileName(int eqId);
