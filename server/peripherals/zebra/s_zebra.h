#pragma once
// CSZebra (equipment type 26) and CSArgox (type 63): EPL2 label printers. PRINT_LABEL prints the
// device's label queue with one of two fixed layouts or the row's template; GET_INFO answers the
// printer's name while it is ready.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "server/device/cash_reg.h"
#include "server/devkit/label_printer.h"
#include "server/peripherals/zebra/zebra.h"
#include "server/sql/sql_records.h"

class CSZebra : public ICashReg, public CZebra {
public:
    static constexpr int kEqType = 26;
    static constexpr uint8_t kLayout25 = 25, kLayout30 = 30, kLayoutTemplate = 255;

    // deviceName: null for the serial line (see CZebra).
    CSZebra(int eqId, const char* sectionId, int penny, uint8_t eqMode, const char* deviceName, uint8_t layout,
            const char* footer1, const char* footer2, const std::vector<uint8_t>& tpl);
    ~CSZebra() override;

    CSerial* GetSerial() override;
    std::string GetName() override { return "ПШК \"Zebra\""; }
    bool CheckLabel(const LabelRecord& label) override;
    bool PrintLabel(const LabelRecord& label) override;
    bool PrintLabels() override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    bool InfoTalks() const override { return true; }
    void OnError(const char* text) override;

    // The device name a row of this type gives (null: the serial line).
    static const char* DeviceName(const EquipmentRecord& row, const devkit::LabelPrinterInfo& info);

protected:
    virtual const char* Info() const { return "Zebra"; }

private:
    bool Answering() override { return Answered(); }
    // Asks the printer until it is ready; false on a code other than busy or unreadable, or when
    // the printer stays busy past its deadline.
    bool WaitReady();
    // A label's values for the row's template.
    ZebraTemplateValues TemplateValues(const LabelRecord& label) const;

    std::string m_template;
    std::mutex m_use;  // a status request never goes out in the middle of a label
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this};
};

class CSArgox final : public CSZebra {
public:
    static constexpr int kEqType = 63;
    using CSZebra::CSZebra;
    std::string GetName() override { return "ПШК \"Argox\""; }
    void OnError(const char* text) override;

protected:
    const char* Info() const override { return "Argox"; }
};
