#pragma once
// CSFelixFB: the Felix-FB fiscal printer (equipment type 20) as a device of the server. The
// printer works in modes: receipts and cash in registration (1), X reports in 2, the Z report
// in 3. OPEN_CASHIER enters registration with the cashier's password; reports leave the current
// mode and come back to it; PRINT_TICKET prints the ticket rows as one receipt and writes its
// history.
#include <string>

#include "server/devkit/command_fields.h"
#include "server/devkit/fiscal_printer.h"
#include "server/peripherals/felixfb/felixfb.h"

class CSFelixFB final : public devkit::CFiscalPrinter<CSFelixFB>, public CAtol {
public:
    static constexpr int kEqType = 20;

    CSFelixFB(int eqId, const char* sectionId, int penny, uint8_t eqMode, long accessPassword);
    bool PrintTicketLine(const TicketLineRecord& line) override;
    bool PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque, double credit,
                     double card, int& number, std::string& date, std::string& time) override;
    bool RefuseDocumentType() override;
    bool OpenCashier(const std::string& password) override;
    bool CloseCashier() override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;

    void OnError(const char* text) override;

private:
    friend class devkit::CFiscalPrinter<CSFelixFB>;
    static const devkit::ServiceCommand<CSFelixFB> kServiceCommands[];

    bool StartService() override;
    bool Answering() override { return Result() != kAtolNoLink; }

    // False with the last-error code set when the result is not 0.
    bool Ok(int result);
    // Leaves the mode or submode the state shows; false (102) when the printer stays in it.
    bool Leave(bool submode);
    bool CancelTicket();
    // An amount in the device's units as 5 BCD bytes; false (8) when it does not fit.
    bool Amount(double amount, std::string& bcd);
    bool LineAmount(const TicketLineRecord& line, std::string& bcd);
    // A command's number that is malformed (kErrFormat) or outside its field (`outside`).
    bool Refuse(devkit::Fit fit, int outside);
    bool Report(bool z, long password, uint8_t type);
    bool ReportCommand(const std::string& args, std::string& answer, size_t size, bool z);
    int PollReport(bool z);
    int ReadRegister(uint8_t reg);
    bool CashInOut(const std::string& args, int sign);
    bool XReport(const std::string& args, std::string& answer, size_t size);
    bool ZReport(const std::string& args, std::string& answer, size_t size);
    bool GetDate(const std::string& args, std::string& answer, size_t size);
    bool GetTime(const std::string& args, std::string& answer, size_t size);
    bool SetDate(const std::string& args, std::string& answer, size_t size);
    bool SetTime(const std::string& args, std::string& answer, size_t size);
    bool CashIn(const std::string& args, std::string& answer, size_t size);
    bool CashOut(const std::string& args, std::string& answer, size_t size);
    bool OpenDrawer(const std::string& args, std::string& answer, size_t size);
    bool ToDisplay(const std::string& args, std::string& answer, size_t size);
    bool DrawerSumma(const std::string& args, std::string& answer, size_t size);

    std::string m_factoryNumber;
    long m_operatorPassword = 0;
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this};
};
