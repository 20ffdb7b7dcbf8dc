#pragma once
// CSToshiba (equipment type 27): a TPCL label printer on a port file or a print queue. PRINT_LABEL
// prints the device's label queue in one of four fixed layouts, checking the printer before each
// command line.
#include <string>

#include "server/device/cash_reg.h"
#include "server/devkit/print_channel.h"

class CSToshiba final : public ICashReg {
public:
    static constexpr int kEqType = 27;

    // deviceName: "LPTn" or a path for a port file, "ОТКЛ." for the switched-off port, any other
    // name a print queue.
    CSToshiba(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& deviceName,
              uint8_t layout, const std::string& footer1, const std::string& footer2);

    std::string GetName() override { return "ПШК \"Toshiba\""; }
    bool CheckLabel(const LabelRecord& label) override;
    bool PrintLabel(const LabelRecord& label) override;
    bool PrintLabels() override;
    std::string GetErrorText() override;
    // The refusal of a port file whose Ports value is empty now; else empty.
    std::string EmptyPortValue() const;

private:
    bool Open();
    bool Close();
    bool Write(const std::string& line);

    std::string m_deviceName;
    bool m_portFileMode = false;
    bool m_emptyPortValue = false;   // the last open failed on an empty Ports value
    uint8_t m_layout = 0;
    std::string m_footer1, m_footer2;
    devkit::CPortFile m_portFile;
    devkit::CRawPrintJob m_job;
};
