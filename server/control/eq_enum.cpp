#include "server/control/eq_enum.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <shared_mutex>
#include <utility>

#include "common/client_socket.h"
#include "common/equipment_models.h"
#include "common/fault_point.h"
#include "common/format.h"
#include "common/logger.h"
#include "platform/paths.h"
#include "common/registry.h"
#include "common/shutdown.h"
#include "common/timeouts.h"
#include "server/device/cash_reg.h"
#include "server/control/device_factory.h"
#include "server/control/device_line.h"
#include "server/control/ending_devices.h"
#include "server/control/line_holds.h"
#include "server/device/device_hooks.h"
#include "server/transport/serial.h"
#include "server/transport/server_socket.h"
#include "server/sql/sql_records.h"

const char* const CEqEnum::kBusyText = "Оборудование занято";

namespace {

const char* const kUnknownText = "Оборудование %s неизвестно.";
const char* const kNotWorkingText = "Оборудование %d не работает.";
const char* const kTakenText = "Оборудование %d занято другим процессом.";
const char* const kFailedText = "Ошибка оборудования %d.";
const char* const kUnfinishedText = "[EqEnum] Оборудование %d: обмен не завершен, связь закрыта.";
constexpr int kNoConnection = -1;   // a lookup or a command-file caller: no progress lines
const char* const kTracerKey = "SOFTWARE\\Kormin\\Ravlen\\Tracer";
// How long a command waits for a short hold to end, and a GET_INFO for the answer of the one
// that asks the device: at least one exchange of the slowest device with its retries.
constexpr const char* kShortHoldWait = "eqenum.short_hold";
constexpr std::chrono::milliseconds kShortHoldDesigned{10000};
// The longest a device that ends waits for its register's exchange in hand: every exchange
// ends on its own time-outs well before (a card payment's are the terminal's); this only keeps a
// device that never lets go from holding the change of the table for good.
constexpr const char* kFinishWait = "eqenum.finish";
constexpr std::chrono::milliseconds kFinishDesigned{300000};

CReadMostlyMutex g_tableMutex;   // every command reads it
std::shared_ptr<CEqEnum> g_table;

}  // namespace

std::shared_ptr<CEqEnum> EqEnum() {
    std::shared_lock lock(g_tableMutex);
    return g_table;
}

void SetEqEnum(std::shared_ptr<CEqEnum> table) {
    {
        std::lock_guard lock(g_tableMutex);
        g_table.swap(table);
    }
    table.reset();   // the old table, when this was its last owner, goes outside the lock
    // Devices find their linked payment or video terminal through the current table, and hold
    // their payment terminal there for a payment.
    SetDeviceFinder([](int eqId) -> std::shared_ptr<ICashReg> {
        std::shared_ptr<CEqEnum> t = EqEnum();
        return t ? t->FindDevice(eqId) : nullptr;
    });
    SetLinkedWorker([](int eqId, const std::function<void(ICashReg&)>& work) {
        std::shared_ptr<CEqEnum> t = EqEnum();
        return t ? t->WorkOnLinked(eqId, work) : LinkedHold{};
    });
    // A line let go while the table was made (a device of the table before, ending past its bound
    // or held by that table until now) found no table to give it to: its device made meanwhile
    // takes it now rather than at the watchdog's next pass.
    if (std::shared_ptr<CEqEnum> now = EqEnum(); now && !ShuttingDown()) now->OpenWaitingLinks();
}

std::shared_ptr<ICashReg> LookupCurrent(int eqId, bool& busy) {
    std::shared_lock lock(g_tableMutex);
    busy = !g_table;
    return g_table ? g_table->Lookup(eqId, &busy) : nullptr;
}

bool CurrentTableHolds(int eqId, const ICashReg* device) {
    std::shared_lock lock(g_tableMutex);
    return g_table && g_table->Holds(eqId, device);
}

std::string CurrentRowRefusal(int eqId) {
    std::shared_lock lock(g_tableMutex);
    return g_table ? g_table->RowRefusal(eqId) : std::string();
}

void AskCurrentInfo(const std::shared_ptr<ICashReg>& device, std::string& info, size_t size, int& flag) {
    // A device whose GetInfo only looks is asked at once, without even a look at the table.
    if (!device->InfoTalks()) {
        device->GetInfo(info, size, flag);
        return;
    }
    if (std::shared_ptr<CEqEnum> table = EqEnum())
        table->GetInfo(device, info, size, flag);
    else
        device->KnownInfo(info, size, flag);
}

bool IsTraceEnabled(int eqId) {
    uint32_t value = 0;
    return RegGetDword(RegHive::LocalMachine, kTracerKey, std::to_string(eqId), value) == RegStatus::Ok && value != 0;
}

std::string TraceFileName(int eqId) { return RavlenLogDir() + Format("/Trace%d.log", eqId); }

namespace {

// Where the device sits: its line, or its row for a device without a line of its own; `port`, the
// row's serial port as named.
LineSeat SeatOf(const ICashReg& device, const std::string& port = {}) {
    const std::string line = device.Line();
    return LineSeat{line.empty() ? Format("row %d", device.eqId) : line, device.eqId, port, device.ending};
}

// The serial port of the device is to open `file`, its links followed: that file is its line. The
// device holds it, or waits for it while another device does (its port then stays closed and is
// opened once the line is let go); a line other than the one it was on is told to its family.
bool OpensOnLine(const std::weak_ptr<ICashReg>& weak, const std::string& file) {
    const std::shared_ptr<ICashReg> device = weak.lock();
    if (!device) return false;
    const LineMove move = MoveLine(device, SerialLineName(file), [](ICashReg& d) {
        if (CSerial* serial = d.GetSerial()) serial->Open();
    });
    if (move != LineMove::Same) device->LineChanged(SeatOf(*device));
    return move != LineMove::Waits;
}

// A row whose interface its model does not take gives a device that never works (a label printer
// left on the switched-off port) or none at all: the log says why, each time the device is made.
void LogInterfaceNotTaken(const EquipmentRecord& row) {
    const EqModel* model = FindEqModel(row.eqType);
    if (!model) return;
    const std::vector<int>& codes = model->interfaces.codes;
    if (codes.empty() || std::find(codes.begin(), codes.end(), int(row.interface)) != codes.end()) return;
    std::string taken;
    for (int code : codes) taken += Format("%s%d \"%s\"", taken.empty() ? "" : ", ", code, EqInterfaceName(code));
    LogPrint("[EqEnum] Оборудование %d (%s): интерфейс связи %d \"%s\" эта модель не поддерживает, ее интерфейсы: %s",
             row.eqId, model->deviceName, int(row.interface), EqInterfaceName(row.interface), taken.c_str());
}

}  // namespace

CEqEnum::CEqEnum(int penny)
    : m_penny(penny), m_stopWake([this] {
          { std::lock_guard lock(m_mutex); }
          m_released.notify_all();
      }) {
    m_eqIds.fill(kNoEqId);
}

CEqEnum::~CEqEnum() = default;

// ---- factory ---------------------------------------------------------------------------------

std::string CEqEnum::RowRefusal(int eqId) const {
    std::shared_lock lock(m_mutex);
    const auto it = m_refusals.find(eqId);
    return it == m_refusals.end() ? std::string() : it->second;
}

void CEqEnum::KeepRefusal(int eqId, const std::string& reason) {
    std::lock_guard lock(m_mutex);
    if (reason.empty())
        m_refusals.erase(eqId);
    else
        m_refusals[eqId] = reason;
}

std::shared_ptr<ICashReg> CEqEnum::CreateDevice(const EquipmentRecord& row) {
    const bool trace = IsTraceEnabled(row.eqId);
    CRowRefusalCatch refusal;
    std::shared_ptr<ICashReg> device;
    if (EqRowColumnsFit(row)) {
        if (DeviceConstructor ctor = FindDeviceConstructor(row.eqType)) {
            LogInterfaceNotTaken(row);
            device = ctor(row, m_penny);
        }
    }
    KeepRefusal(row.eqId, device ? std::string() : refusal.Reason());
    if (!device) return nullptr;
    FaultPoint("eqenum.create");   // a test counts the devices made
    device->eqType = row.eqType;
    device->interface = row.interface;
    const DeviceLine line = LineOfDevice(row, *device);
    device->SetLine(line.name);
    // Before the link opens: the conversation is seated (the shelf changes only once the device is
    // placed, or its register answers).
    device->TakeOver(SeatOf(*device, row.interface == 0 && !line.name.empty() ? row.portNumber : std::string()));
    device->StartOwnThreads();
    device->paymTermId = row.paymTermId;
    device->videoTermId = row.videoTermId;
    // A line that another device holds is opened once it is let go (OpenWaitingLinks).
    const bool lineFree = TakeLine(device, line.exclusive, [row, line, trace](ICashReg& d) {
        if (row.interface != 0)
            SetUpLink(d, row, line, trace, true);
        else if (CSerial* serial = d.GetSerial())
            serial->Open();
    });
    SetUpLink(*device, row, line, trace, lineFree);
    if (CSerial* serial = row.interface == 0 ? device->GetSerial() : nullptr)
        serial->SetLineGate([weak = std::weak_ptr<ICashReg>(device)](const std::string& file) {
            return OpensOnLine(weak, file);
        });
    return device;
}

void CEqEnum::SetUpLink(ICashReg& device, const EquipmentRecord& row, const DeviceLine& line, bool trace, bool open) {
    const std::string traceFile = TraceFileName(row.eqId);
    switch (row.interface) {
    case 0:
        if (CSerial* serial = device.GetSerial()) {
            serial->SetPortSettings(row.portNumber.c_str(), uint32_t(row.baudRate), row.parity, row.dataBit,
                                    row.stopBit, row.flowControl);
            if (trace) serial->tracer.Open(traceFile.c_str());
        }
        break;
    case 1:
        if (!open) break;
        if (CClientSocket* socket = device.GetClientSocket()) {
            socket->Open();
            if (EqWantsUdp(row))
                socket->SetUdpPeer(line.address.c_str(), row.baudRate);
            else
                socket->SetTcpPeer(line.address.c_str(), row.baudRate);
            if (trace) socket->tracer.Open(traceFile.c_str());
        }
        break;
    case 5:
        if (!open) break;
        if (CServerSocket* socket = device.GetServerSocket()) {
            // The listener serves the device of the row: unless the device serves every caller,
            // callers from other addresses are refused.
            in_addr peer{};
            if (!socket->anyCaller && inet_pton(AF_INET, line.address.c_str(), &peer) == 1)
                socket->allowedPeer = peer.s_addr;
            if (trace) socket->tracer.Open(traceFile.c_str());
            socket->Open();
        }
        break;
    default:
        break;
    }
}

// ---- filling and emptying --------------------------------------------------------------------

void CEqEnum::SetBusy(bool busy) {
    std::lock_guard lock(m_mutex);
    m_busy = busy;
}

bool CEqEnum::IsBusy() const {
    std::shared_lock lock(m_mutex);
    return m_busy;
}

int CEqEnum::Place(std::shared_ptr<ICashReg> device, int limit) {
    if (!device) return -1;
    const std::shared_ptr<IConversation> talk = device->Conversation();
    const LineSeat seat = SeatOf(*device);
    int placed = -1;
    {
        std::lock_guard lock(m_mutex);
        for (int i = 0; i < limit && i < kSlots && placed < 0; ++i) {
            if (!m_slots[i].device) {
                SetSlotEqIdLocked(i, device->eqId);
                m_slots[i] = Slot{std::move(device)};
                placed = i;
            }
        }
    }
    // Only a placed device changes what is kept with its line.
    if (placed >= 0) CConversationShelf::Keep(seat, talk);
    return placed;
}

bool CEqEnum::AddAtStart(std::shared_ptr<ICashReg> device) {
    if (!device) return false;
    // A device that is not placed lets its line go; what its register is in the middle of stays
    // with the line.
    if (Count() >= kStartLimit) {
        const std::string reason =
            Format("Оборудование %d не подключено. Количество подключенного оборудования больше 255", device->eqId);
        LogPrint("[EqEnum] %s", reason.c_str());
        KeepRefusal(device->eqId, reason);
        LeaveLine(*device);
        return false;
    }
    OpenSerial(*device);
    if (Place(device, kStartLimit) >= 0) return true;
    if (CSerial* serial = device->GetSerial()) serial->Close();
    LeaveLine(*device);
    return false;
}

void CEqEnum::OpenSerial(ICashReg& device) {
    if (CSerial* serial = device.GetSerial(); serial && !WaitsForLine(device)) serial->Open();
}

void CEqEnum::OpenWaitingLinks() {
    for (const std::shared_ptr<ICashReg>& device : DevicesOnFreedLines()) {
        // Held as a command holds a device: a look under way (a GET_INFO) is waited for. No command
        // holds a device that waits for its line (it is refused as not working).
        RunHeld(device, Holder::Command, [](ICashReg& d) {
            if (LinkOpener open = TakeFreedLine(d)) open(d);
        });
    }
}

std::vector<std::shared_ptr<ICashReg>> CEqEnum::Devices() const {
    std::shared_lock lock(m_mutex);
    std::vector<std::shared_ptr<ICashReg>> out;
    if (m_busy) return out;
    for (const auto& slot : m_slots)
        if (slot.device) out.push_back(slot.device);
    return out;
}

int CEqEnum::Count() const {
    std::shared_lock lock(m_mutex);
    int n = 0;
    for (const Slot& s : m_slots) n += s.device ? 1 : 0;
    return n;
}

void CEqEnum::RemoveAll() {
    std::array<std::shared_ptr<ICashReg>, kSlots> removed;
    {
        std::unique_lock lock(m_mutex);
        m_busy = true;
        m_released.notify_all();   // changes that wait for their row give up
        // No change and no command starts while busy. The changes under way end first (each is
        // bounded by its own waits, and by the stop's deadline at a stop); the running commands
        // end on their own deadlines, and at a stop by its deadline at the latest (a device still
        // held then ends under its hold, which keeps it alive).
        m_released.wait(lock, [this] { return m_changing.empty(); });
        WaitCutByStop(m_released, lock, StopClock::time_point::max(), StopCut::Table, [this] {
            for (const Slot& s : m_slots)
                if (s.Taken()) return false;
            return true;
        });
        for (int i = 0; i < kSlots; ++i) {
            removed[i] = std::move(m_slots[i].device);
            ClearSlotLocked(i);
        }
    }
    std::vector<std::shared_ptr<ICashReg>> devices;
    for (auto& device : removed)
        if (device) devices.push_back(std::move(device));
    EndDevices(devices);
}

void CEqEnum::EndDevices(const std::vector<std::shared_ptr<ICashReg>>& devices) {
    if (devices.empty()) return;
    const auto deadline = std::chrono::steady_clock::now() + Timeout(kFinishWait, kFinishDesigned);
    std::vector<bool> finished(devices.size(), true);
    // From now on a device made on the line of one of them waits until it lets the line go; one
    // that waited for its line itself never opened it. What each talks on is its own to the end.
    for (const auto& device : devices) {
        device->ending->store(true);
        if (WaitsForLine(*device))
            LeaveLine(*device);
        else
            EndingOnLine(device);
    }
    // Requests already taken are answered while the links still carry what they need (the
    // register's acknowledgements, the terminal's approval); new ones wait.
    for (const auto& device : devices) device->requestsInHand.Hold();
    FaultPoint("eqenum.finish");   // a test sees the change waiting for the exchanges in hand
    for (size_t i = 0; i < devices.size(); ++i) finished[i] = devices[i]->requestsInHand.WaitIdle(deadline);
    // Then the links hand on nothing new, and an answer being given on a link's own thread ends.
    std::vector<bool> portLeft(devices.size(), false);
    for (size_t i = 0; i < devices.size(); ++i) {
        ICashReg& device = *devices[i];
        if (CSerial* serial = device.GetSerial()) {
            portLeft[i] = !serial->FinishEvents(deadline);
            finished[i] = !portLeft[i] && finished[i];
        }
        if (CClientSocket* socket = device.GetClientSocket()) finished[i] = socket->FinishEvents(deadline) && finished[i];
        if (CServerSocket* socket = device.GetServerSocket()) finished[i] = socket->FinishEvents(deadline) && finished[i];
        device.requestsInHand.Close();
        if (!finished[i]) LogPrint(kUnfinishedText, device.eqId);
        // A serial line goes to the device made next on it once the port is closed; a network line
        // once the device is gone (a work past the bound still talks on its socket). What a work
        // still in hand writes into the conversation later reaches the device made next on the line.
        // A port whose thread is still inside a hand-over (an answer that waits for the database) is
        // closed by the thread that lets the device go: closing it joins that thread.
        if (!portLeft[i]) EndSerialLink(device);
    }
    // A work past the bound must not hold the change in the device's destructor.
    for (size_t i = 0; i < devices.size(); ++i) {
        if (finished[i]) continue;
        if (portLeft[i])
            LetGoWhenDone(devices[i], [](ICashReg& d) {
                // The hand-over under way ends whole (its answer goes out), then the port closes.
                if (CSerial* serial = d.GetSerial()) serial->FinishEvents(std::chrono::steady_clock::time_point::max());
                EndSerialLink(d);
            });
        else
            LetGoWhenDone(devices[i]);
    }
}

void CEqEnum::EndSerialLink(ICashReg& device) {
    if (CSerial* serial = device.GetSerial()) {
        serial->Close();
        LeaveLine(device);
    }
}

bool CEqEnum::Replace(int eqId, const EquipmentRecord* row) {
    return Replace(eqId, [row](EquipmentRecord& read) {
        if (!row) return RowAtTurn::Remove;
        read = *row;
        return RowAtTurn::Make;
    });
}

bool CEqEnum::Replace(int eqId, const RowReader& read) {
    FaultPoint("eqenum.change");   // a test counts the changes that came
    {
        std::unique_lock lock(m_mutex);
        // One change of a row at a time; the changes of other rows go on meanwhile. One that
        // waits here when the table goes busy or the process stops changes nothing.
        const auto free = [&] { return std::find(m_changing.begin(), m_changing.end(), eqId) == m_changing.end(); };
        m_released.wait(lock, [&] { return m_busy || ShuttingDown() || free(); });
        if (m_busy || ShuttingDown()) return false;
        m_changing.push_back(eqId);
    }
    struct Changing {
        CEqEnum& table;
        int eqId;
        ~Changing() {
            {
                std::lock_guard lock(table.m_mutex);
                table.m_changing.erase(std::find(table.m_changing.begin(), table.m_changing.end(), eqId));
            }
            table.m_released.notify_all();
        }
    } changing{*this, eqId};
    // The row as it stands now: a save made while the change before ran is applied, not one
    // that this change read before that one ended.
    FaultPoint("eqenum.turn");
    EquipmentRecord row{};
    switch (read(row)) {
    case RowAtTurn::Keep: return true;
    case RowAtTurn::Remove: return ReplaceDevice(eqId, nullptr);
    case RowAtTurn::Make: break;
    }
    return ReplaceDevice(eqId, &row);
}

bool CEqEnum::ReplaceDevice(int eqId, const EquipmentRecord* row) {
    std::shared_ptr<ICashReg> old;
    int slot = -1;
    // The row keeps its place on the line of its device while the change runs; a device of another
    // row that waits for that line opens it only after.
    struct Claim {
        CEqEnum& table;
        std::string line;
        int eqId;
        ~Claim() {
            ReleaseClaim(line, eqId);
            // The stop opens nothing.
            if (!ShuttingDown()) table.OpenWaitingLinks();
        }
    } claim{*this, {}, eqId};
    {
        std::unique_lock lock(m_mutex);
        slot = FindSlotLocked(eqId);
        if (slot >= 0) {
            // New commands are refused as "taken" while the running one, and then the exchange
            // in hand, finish. Once the process stops, the device is left to the stop.
            Slot& s = m_slots[slot];
            s.retiring = true;
            const ICashReg* device = s.device.get();
            m_released.wait(lock, [&] { return ShuttingDown() || !s.Taken() || s.device.get() != device; });
            if (ShuttingDown()) {
                s.retiring = false;
                return false;
            }
            old = s.device;
        }
    }
    if (old) {
        claim.line = old->Line();
        ClaimLine(*old);
        EndDevices({old});
        std::unique_lock lock(m_mutex);
        if (m_slots[slot].device == old) ClearSlotLocked(slot);
    }
    old.reset();
    // The stop makes no device.
    if (ShuttingDown()) return false;
    if (!row) {
        KeepRefusal(eqId, std::string());   // the row is gone: nothing to tell of it
        return true;
    }
    std::shared_ptr<ICashReg> device = CreateDevice(*row);
    if (!device) return true;
    OpenSerial(*device);
    if (Place(device) < 0) {
        if (CSerial* serial = device->GetSerial()) serial->Close();
        LeaveLine(*device);
    }
    // A device that waits for its line is opened when the line was let go meanwhile (at the
    // claim's end, with the devices of other rows that wait).
    return true;
}

int CEqEnum::FindSlotLocked(int eqId) const {
    const auto it = m_firstSlot.find(eqId);
    return it == m_firstSlot.end() ? -1 : it->second;
}

void CEqEnum::SetSlotEqIdLocked(int slot, int eqId) {
    const int old = m_eqIds[slot];
    m_eqIds[slot] = eqId;
    if (old != kNoEqId) {
        // The slot was its eqId's first: the next one with that eqId, if any, is now.
        const auto it = m_firstSlot.find(old);
        if (it != m_firstSlot.end() && it->second == slot) {
            m_firstSlot.erase(it);
            for (int i = slot + 1; i < kSlots; ++i)
                if (m_eqIds[i] == old) {
                    m_firstSlot.emplace(old, i);
                    break;
                }
        }
    }
    if (eqId == kNoEqId) return;
    const auto [it, added] = m_firstSlot.try_emplace(eqId, slot);
    if (!added && slot < it->second) it->second = slot;
}

void CEqEnum::ClearSlotLocked(int slot) {
    m_slots[slot] = Slot{};
    SetSlotEqIdLocked(slot, kNoEqId);
}

// ---- finding and taking devices --------------------------------------------------------------

std::string CEqEnum::CheckLink(const std::shared_ptr<ICashReg>& device, int eqId, bool held) const {
    // Its link opens once another device lets its line go.
    if (WaitsForLine(*device)) return Format(kNotWorkingText, eqId);
    if (CSerial* serial = device->GetSerial()) {
        CSerial::Holding holding(held ? serial : nullptr);
        if (!serial->Usable()) return Format(kNotWorkingText, eqId);
    }
    return std::string();
}

std::string CEqEnum::RefuseUnknown(const std::string& eqIdText) {
    std::string text = Format(kUnknownText, eqIdText.c_str());
    LogClientCaused("[EqEnum] " + text);
    return text;
}

std::shared_ptr<ICashReg> CEqEnum::Lookup(int eqId, bool* busy) const {
    std::shared_lock lock(m_mutex);
    if (busy) *busy = m_busy;
    if (m_busy) return nullptr;
    int slot = FindSlotLocked(eqId);
    return slot < 0 ? nullptr : m_slots[slot].device;
}

bool CEqEnum::Holds(int eqId, const ICashReg* device) const {
    std::shared_lock lock(m_mutex);
    if (m_busy || !device) return false;
    int slot = FindSlotLocked(eqId);
    return slot >= 0 && m_slots[slot].device.get() == device;
}

std::shared_ptr<ICashReg> CEqEnum::FindDevice(int eqId) {
    std::string refusal;
    return Acquire(eqId, kNoConnection, false, nullptr, refusal);
}

void CEqEnum::Lease::Reset() {
    if (m_device) m_table->Release(m_device, *this);
    m_device.reset();
}

int CEqEnum::WaitShortHold(std::unique_lock<CReadMostlyMutex>& lock, int slot, int eqId) {
    Slot& s = m_slots[slot];
    // Kept while waiting, so that a device made meanwhile at the same address is not taken for it.
    const std::shared_ptr<ICashReg> waited = s.device;
    ++s.commandsWaiting;
    m_released.wait_for(lock, Timeout(kShortHoldWait, kShortHoldDesigned),
                        [&] { return m_busy || !s.ShortHold() || s.device != waited; });
    if (s.device == waited) --s.commandsWaiting;
    return m_busy ? -1 : FindSlotLocked(eqId);
}

bool CEqEnum::TakeSlot(int slot, Holder holder, Lease& lease) {
    Slot& s = m_slots[slot];
    // A command waiting for a short hold goes before the next short hold.
    if (s.Taken() || s.retiring || (holder != Holder::Command && s.commandsWaiting > 0)) return false;
    s.holder = holder;
    lease = Lease(*this, s.device);
    return true;
}

std::shared_ptr<ICashReg> CEqEnum::Acquire(int eqId, int connection, bool take, Lease* lease, std::string& refusal,
                                           std::shared_ptr<ICashReg>* taken) {
    std::shared_ptr<ICashReg> device;
    bool inUse = false;
    Lease held;   // given back after the lock below, on every refusal
    {
        std::unique_lock lock(m_mutex);
        int slot = m_busy ? -1 : FindSlotLocked(eqId);
        // A short hold (the watchdog putting the link back, a GET_INFO asking the device) is
        // waited for: the command then finds the device free instead of being told it is taken.
        if (take && slot >= 0 && m_slots[slot].ShortHold()) slot = WaitShortHold(lock, slot, eqId);
        if (m_busy) {
            refusal = kBusyText;
            return nullptr;   // not logged: a reload or a stop is no fault of the device
        } else if (slot < 0) {
            refusal = Format(kUnknownText, std::to_string(eqId).c_str());
            // A row the table refused says why after it, as the log said it.
            if (const auto it = m_refusals.find(eqId); it != m_refusals.end()) refusal += " " + it->second;
        } else {
            device = m_slots[slot].device;
            if (take) {
                inUse = !TakeSlot(slot, Holder::Command, held);
                if (!inUse) device->connection = connection;
            } else {
                inUse = m_slots[slot].Taken() || m_slots[slot].retiring;
            }
        }
    }
    // The link comes first: a device whose link is gone does not work, busy or not. Only the
    // caller that has just taken the device may close a port whose thread has ended.
    if (refusal.empty()) refusal = CheckLink(device, eqId, take && !inUse);
    if (refusal.empty() && inUse) {
        refusal = Format(kTakenText, eqId);
        if (taken) *taken = device;
    }
    if (!refusal.empty()) {
        // Asked again and again by a client, it is told once a minute.
        LogClientCaused("[EqEnum] " + refusal);
        return nullptr;   // `held` gives the device back
    }
    if (lease) *lease = std::move(held);
    return device;
}

void CEqEnum::Release(const std::shared_ptr<ICashReg>& device, const Lease& lease) {
    {
        std::lock_guard lock(m_mutex);
        device->connection = kNoConnection;
        for (Slot& s : m_slots) {
            if (s.device != device) continue;
            if (s.holder == Holder::Info) ++s.infoRounds;
            if (lease.m_outcome) {
                s.failed = !lease.m_ok;
                s.error = lease.m_error;
            }
            s.holder = Holder::None;
            break;
        }
    }
    m_released.notify_all();
}

template <typename Op>
DeviceResult CEqEnum::Route(int eqId, int connection, Op op) {
    DeviceResult result;
    Lease lease;
    if (!Acquire(eqId, connection, true, &lease, result.error)) return result;
    // The command holds the device's serial link: it may close a port whose thread has ended.
    CSerial::Holding holding((*lease).GetSerial());
    // A device that throws fails this command only: its caller gets an error and the table and
    // the other devices go on serving.
    try {
        // A refusal of an earlier command is not this one's.
        (*lease).refusedCode.clear();
        (*lease).refusedWhat.clear();
        (*lease).refusedRow.clear();
        result.ok = op(*lease);
        if (!result.ok) result.error = (*lease).GetErrorText();
    } catch (const std::exception& e) {
        LogPrint("[EqEnum] Оборудование %d: %s", eqId, e.what());
        result = {false, Format(kFailedText, eqId)};
    } catch (...) {
        LogPrint("[EqEnum] Оборудование %d: неизвестное исключение", eqId);
        result = {false, Format(kFailedText, eqId)};
    }
    // Read before the device is let go: whatever runs on it next cannot change this command's text.
    lease.SetOutcome(result.ok, result.error);
    return result;
}

DeviceResult CEqEnum::SendPlu(int eqId, bool markedOnly, int connection) {
    return Route(eqId, connection, [&](ICashReg& d) { return d.LoadPlu(markedOnly); });
}

DeviceResult CEqEnum::SendClients(int eqId, bool markedOnly, int connection) {
    return Route(eqId, connection, [&](ICashReg& d) { return d.LoadClients(markedOnly); });
}

DeviceResult CEqEnum::GetHistory(int eqId, int connection) {
    return Route(eqId, connection, [&](ICashReg& d) { return d.ReadHistory(); });
}

DeviceResult CEqEnum::PrintLabels(int eqId, int connection) {
    return Route(eqId, connection, [&](ICashReg& d) { return d.PrintLabels(); });
}

DeviceResult CEqEnum::PrintTicket(int eqId, const std::string& password, long long type, double cash, double cheque,
                                  double credit, double card, int& number, std::string& date, std::string& time,
                                  int connection) {
    return Route(eqId, connection, [&](ICashReg& d) {
        // Cut to its byte, a larger type could turn a sale into a refund.
        if (type < 0 || type > UINT8_MAX) return d.RefuseDocumentType();
        return d.PrintTicket(password, uint8_t(type), cash, cheque, credit, card, number, date, time);
    });
}

DeviceResult CEqEnum::Service(int eqId, const std::string& command, std::string& answer, int connection) {
    return Route(eqId, connection, [&](ICashReg& d) { return d.Service(command, answer, kServiceAnswerSize); });
}

DeviceResult CEqEnum::OpenCashier(int eqId, const std::string& password, int connection) {
    return Route(eqId, connection, [&](ICashReg& d) { return d.OpenCashier(password); });
}

DeviceResult CEqEnum::CloseCashier(int eqId, int connection) {
    return Route(eqId, connection, [&](ICashReg& d) { return d.CloseCashier(); });
}

void CEqEnum::GetInfo(const std::shared_ptr<ICashReg>& device, std::string& info, size_t size, int& flag) {
    Lease lease;
    bool shared = false;
    {
        std::unique_lock lock(m_mutex);
        const int slot = m_busy ? -1 : FindSlotLocked(device->eqId);
        if (slot >= 0 && m_slots[slot].device == device) {
            Slot& s = m_slots[slot];
            if (s.holder == Holder::Info) {
                const uint64_t round = s.infoRounds;
                shared = m_released.wait_for(lock, Timeout(kShortHoldWait, kShortHoldDesigned),
                                             [&] { return s.device != device || s.infoRounds != round; }) &&
                         s.device == device;
            } else {
                TakeSlot(slot, Holder::Info, lease);
            }
        }
    }
    if (shared) {
        device->LastInfo(info, size, flag);
    } else if (!lease) {
        device->KnownInfo(info, size, flag);
    } else {
        // Held, but only looked at: a port whose thread has ended is left to a command or the
        // watchdog to close.
        device->GetInfo(info, size, flag);
        device->RememberInfo(info, flag);
    }
}

std::string CEqEnum::GetStateText(int eqId) {
    std::shared_ptr<ICashReg> device;
    {
        std::shared_lock lock(m_mutex);
        if (m_busy) return kBusyText;
        int slot = FindSlotLocked(eqId);
        if (slot < 0) return "Оборудование неизвестно.";
        device = m_slots[slot].device;
    }
    // A look only: a port whose thread has ended is closed by whoever holds the device.
    if (CSerial* serial = device->GetSerial()) {
        if (!serial->Usable()) return "Оборудование отключено.";
    }
    Lease lease;
    {
        std::unique_lock lock(m_mutex);
        int slot = m_busy ? -1 : FindSlotLocked(eqId);
        if (slot >= 0 && m_slots[slot].device == device && m_slots[slot].failed) return m_slots[slot].error;
        if (slot >= 0 && m_slots[slot].ShortHold()) slot = WaitShortHold(lock, slot, eqId);
        if (m_busy) return kBusyText;
        if (slot < 0) return "Оборудование неизвестно.";
        device = m_slots[slot].device;
        // Some devices read an error's text from the device itself.
        if (!TakeSlot(slot, Holder::State, lease)) return Format(kTakenText, eqId);
    }
    return device->GetErrorText();
}

bool CEqEnum::RunHeld(const std::shared_ptr<ICashReg>& device, Holder holder,
                      const std::function<void(ICashReg&)>& work) {
    if (!device) return false;
    Lease lease;
    {
        std::unique_lock lock(m_mutex);
        int slot = m_busy ? -1 : FindSlotLocked(device->eqId);
        if (slot < 0 || m_slots[slot].device != device) return false;
        if (holder == Holder::Command && m_slots[slot].ShortHold()) slot = WaitShortHold(lock, slot, device->eqId);
        if (slot < 0 || m_slots[slot].device != device || !TakeSlot(slot, holder, lease)) return false;
    }
    CSerial::Holding holding(device->GetSerial());
    work(*device);
    return true;
}

bool CEqEnum::CareFor(const std::shared_ptr<ICashReg>& device, const std::function<void(ICashReg&)>& care) {
    return RunHeld(device, Holder::Watchdog, care);
}

bool CEqEnum::WorkOn(const std::shared_ptr<ICashReg>& device, const std::function<void(ICashReg&)>& work) {
    return RunHeld(device, Holder::Command, work);
}

LinkedHold CEqEnum::WorkOnLinked(int eqId, const std::function<void(ICashReg&)>& work) {
    Lease lease;
    std::string refusal;
    std::shared_ptr<ICashReg> taken;
    std::shared_ptr<ICashReg> device = Acquire(eqId, kNoConnection, true, &lease, refusal, &taken);
    if (!device) return LinkedHold{taken, false};
    // The work holds the device's serial link as a command does: it may close a dead port.
    CSerial::Holding holding(device->GetSerial());
    work(*device);
    return LinkedHold{device, true};
}
