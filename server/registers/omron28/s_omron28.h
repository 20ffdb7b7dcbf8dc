#pragma once
// CSOmron28: the Omron RS28MF register (equipment type 16) as a device of the server. It works
// off-line: SEND_PLU writes the device's whole goods list into it, GET_HISTORY reads its goods
// sales report into history (one row per goods sold).
#include <cstdint>
#include <string>
#include <vector>

#include "server/device/cash_reg.h"
#include "server/registers/omron28/omron28.h"

class CSOmron28;

class CSOmron28WritePluDispatcher : public COmron28WritePluDispatcher {
public:
    explicit CSOmron28WritePluDispatcher(CSOmron28* device);
    bool GetNextRecord(std::string& record) override;
private:
    CSOmron28* m_device;
};

class CSOmron28PluReportDispatcher : public COmron28PluReportDispatcher {
public:
    CSOmron28PluReportDispatcher(CSOmron28* device, int kind, int option);
    bool OnReportLine(const std::string& code, double quantity, double sum) override;
    bool OnReportEnd() override;
private:
    CSOmron28* m_device;
};

class CSOmron28 final : public ICashReg, public COmron28 {
public:
    static constexpr int kEqType = 16;
    static constexpr int kCapacity = 10000;

    CSOmron28(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& factoryNumber);
    ~CSOmron28() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool ReadHistory() override;
    std::string GetErrorText() override;
    void OnError(const char* text) override;

    std::unique_ptr<IOmron28CommandDispatcher> CreateWritePlu() override;
    std::unique_ptr<IOmron28CommandDispatcher> CreatePluReport(int kind, int option) override;

    // Hooks (port thread).
    bool NextRecord(std::string& record);
    bool OnItem(const std::string& code, double quantity, double sum);
    bool OnEnd();

private:
    struct Goods {
        std::string code;   // at most 12
        std::string name;   // at most 16
        uint64_t price = 0;   // in the register's units
        uint8_t department = 0;
    };
    bool Finish(int code);

    const std::string m_factory;   // 8 characters
    std::vector<Goods> m_goods;
    size_t m_next = 0;
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, EventTimeoutMs()};
};
