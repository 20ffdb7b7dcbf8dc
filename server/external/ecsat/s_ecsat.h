#pragma once
// The Ecsat payment terminal (equipment type 38), driven through its vendor's component for
// every operation: with interface 7 the object form, a class registered in the settings store
// (its failures give the OLE error); otherwise the library form from the plug-in folder.
#include <string>

#include "server/device/cash_reg.h"

class CSEcsat final : public ICashReg {
public:
    static constexpr int kEqType = 38;
    static constexpr int kInterfaceOle = 7;
    // kTimedOut: the process's stop cut the wait for the component.
    enum Error : int { kLoadFailed = 1, kNotSupported = 2, kOleFailed = 3, kTimedOut = 4, kRefused = 255 };

    CSEcsat(int eqId, const char* sectionId, int penny, uint8_t mode, const std::string& factoryNumber,
            const std::string& eqInfo, bool com);

    std::string GetName() override;
    std::string GetErrorText() override;
    bool Service(const std::string& command, std::string& answer, size_t answerSize) override;
    bool Payment(int operation, double amount, std::string& text, size_t textSize, int* resultCode, int* copies,
                 std::string* slip) override;

private:
    const std::string m_terminalId;   // at most 8 characters
    const std::string m_component;    // at most 255 characters
    const bool m_com;
    std::string m_componentError;
};
