/*
 * Feeds the events of linked registers to the video receiver. NotifyLinked only puts an event in
 * the queue; the queue hands it to SendEvent, which finds the goods name, has the talk's receipt
 * build the records and sends each one.
 */
#include "server/external/prizma/s_prizma.h"

#include "common/logger.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"

namespace {

CDeviceRegistrar g_registrar(CSPrizma::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSPrizma>(row.eqId, row.sectionId.c_str(), penny, row.mode, unsigned(row.netNumber));
});

}  // namespace

CSPrizma::CSPrizma(int eqId, const char* sectionId, int penny, uint8_t mode, unsigned desk)
    : ICashReg(eqId, sectionId, penny, mode),
      m_desk(desk),
      m_queue("[Призма]", [this](int code, const HistoryRecord& r) { SendEvent(code, r); }) {
    // Started in the body, once all the members that SendEvent uses have been built.
    m_queue.Start();
}

CSPrizma::~CSPrizma() {
    // The queue stops before the socket is destroyed, because its callback sends through that
    // socket.
    m_queue.Stop();
    Destroy();
}

std::string CSPrizma::GetName() { return "ВТ \"Призма\""; }

bool CSPrizma::Open() { return Create(kModeUdp | kModeIcmp); }

void CSPrizma::GetInfo(std::string& info, size_t size, int& flag) {
    // Leaves room for a terminating zero within size; a size of 0 gives an empty text.
    info = std::string("ПРИЗМА").substr(0, size ? size - 1 : 0);
    flag = Ping(true) ? 1 : 0;
}

void CSPrizma::NotifyLinked(int code, const void* data) {
    m_queue.Push(code, static_cast<const HistoryRecord*>(data));
}

void CSPrizma::OnError(const char* text) { LogPrint("[%s] %s", GetName().c_str(), text ? text : ""); }

void CSPrizma::SendEvent(int code, const HistoryRecord& record) {
    std::string goodsName;
    // The database is asked before the talk is locked, so a slow query does not hold the lock.
    // Goods that are not found leave the name empty and the event still goes.
    if ((code == 3 || code == 5) && !record.plu.empty() && sql) {
        PluRecord goods;
        if (sql->GetPlu(record.plu.c_str(), sectionId.c_str(), nullptr, &goods)) goodsName = goods.pluName;
    }
    std::vector<std::string> records;
    std::string wide;
    {
        // The lock covers only the change of the receipt state and is released before logging and
        // sending.
        auto talk = Talk().Lock();
        talk->receipt.SetDesk(m_desk);
        records = talk->receipt.Event(code, record, penny == 1, goodsName, &wide);
    }
    if (!wide.empty())
        LogPrint("[%s] Ошибка. Число %s чека %s не помещается в поле устройства, событие %d не отправлено.",
                 GetName().c_str(), wide.c_str(), record.ticketNumber.c_str(), code);
    // A record that cannot go is not sent again.
    for (const std::string& r : records) SendTo(r.data(), r.size());
}
