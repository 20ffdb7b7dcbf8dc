/*
 * Passes receipt events from linked registers to the video system. NotifyLinked only queues an
 * event; the queue hands it to SendEvent, which finds the goods name, builds the block and sends
 * it over UDP or TCP. The queue's handler uses this object, so it is started last in construction.
 */
#include "server/external/posintellect/s_posintellect.h"

#include "common/logger.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/external/posintellect/posintellect.h"

namespace {

// Runs during static initialisation and ties the equipment type to the function that makes the
// device from its row.
CDeviceRegistrar g_registrar(CSPosIntellect::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSPosIntellect>(row.eqId, row.sectionId.c_str(), penny, row.mode, EqWantsUdp(row));
});

}  // namespace

CSPosIntellect::CSPosIntellect(int eqId, const char* sectionId, int penny, uint8_t mode, bool udp)
    : ICashReg(eqId, sectionId, penny, mode),
      m_udp(udp),
      m_queue("[POS Интеллект]", [this](int code, const HistoryRecord& r) { SendEvent(code, r); }) {
    m_queue.Start();
}

CSPosIntellect::~CSPosIntellect() {
    // Stopped before the socket is destroyed, since the queue's handler sends through it.
    m_queue.Stop();
    Destroy();
}

std::string CSPosIntellect::GetName() { return "ВТ \"POS-Интеллект\""; }

bool CSPosIntellect::Open() { return Create((m_udp ? kModeUdp : kModeTcp) | kModeIcmp); }

void CSPosIntellect::GetInfo(std::string& info, size_t size, int& flag) {
    // The size includes a terminator: 5 leaves "POS-", and 0 gives an empty text.
    info = std::string("POS-ИНТЕЛЛЕКТ").substr(0, size ? size - 1 : 0);
    flag = Ping(m_udp) ? 1 : 0;
}

void CSPosIntellect::NotifyLinked(int code, const void* data) {
    m_queue.Push(code, static_cast<const HistoryRecord*>(data));
}

void CSPosIntellect::OnError(const char* text) { LogPrint("[%s] %s", GetName().c_str(), text ? text : ""); }

void CSPosIntellect::SendEvent(int code, const HistoryRecord& record) {
    std::string itemName;
    // Only a sale needs a name. A sale without a goods code is shown as cash, and a failed lookup
    // leaves the name empty.
    if (code == 3) {
        if (record.plu.empty()) {
            itemName = "Наличные";
        } else if (sql) {
            PluRecord goods;
            if (sql->GetPlu(record.plu.c_str(), sectionId.c_str(), nullptr, &goods)) itemName = goods.pluName;
        }
    }
    const std::string block = BuildPosIntellectBlock(code, record, penny == 1, itemName);
    // The system takes what comes: a block that cannot go now is dropped.
    if (m_udp) {
        if (Ping(true)) SendTo(block.data(), block.size());
    } else if (Ping() && (state == kConnected || Connect())) {
        Send(block.data(), block.size());
    }
}
