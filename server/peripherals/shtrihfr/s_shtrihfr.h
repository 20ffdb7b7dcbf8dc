#pragma once
// CSShtrihFR: the Shtrih-FR-F fiscal printer (equipment type 17) as a device of the server.
// PRINT_TICKET prints the ticket rows as one fiscal receipt (one device command per row),
// writes its history and cancels a receipt that fails half-way; SERVICE runs the reports, the
// clock, cash in and out and the drawer.
#include <string>

#include "server/devkit/command_fields.h"
#include "server/devkit/fiscal_printer.h"
#include "server/peripherals/shtrihfr/shtrihfr.h"

class CSShtrihFR final : public devkit::CFiscalPrinter<CSShtrihFR>, public CShtrihFR {
public:
    static constexpr int kEqType = 17;

    // password: the row's, which the clock's sub-commands give.
    CSShtrihFR(int eqId, const char* sectionId, int penny, uint8_t eqMode, long password);
    bool PrintTicketLine(const TicketLineRecord& line) override;
    bool PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque, double credit,
                     double card, int& number, std::string& date, std::string& time) override;
    bool OpenCashier(const std::string& password) override;
    bool CloseCashier() override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;

    void OnError(const char* text) override;

private:
    friend class devkit::CFiscalPrinter<CSShtrihFR>;
    static const devkit::ServiceCommand<CSShtrihFR> kServiceCommands[];

    bool StartService() override;
    bool Answering() override { return Result() != kResultNoLink; }

    void StartCommand();
    // A number of the command that is malformed (kErrFormat) or does not fit its field (kErrData).
    bool Refuse(devkit::Fit fit);
    devkit::Fit Amount(double amount, int64_t& units) const;
    devkit::Fit LineUnits(const TicketLineRecord& line, int64_t& units) const;
    // A password that is the sub-command's whole text, then StartService.
    bool CommandPassword(const std::string& args, long& password);
    void CancelTicket(long password);
    bool GoodsLine(const TicketLineRecord& line, long password, int64_t units);
    // After a report, repeat or cash command: 0x58 makes the device go on printing and still
    // fails; success waits for the print to end.
    bool Printed(int result);
    bool XReport(const std::string& args, std::string& answer, size_t size);
    bool ZReport(const std::string& args, std::string& answer, size_t size);
    bool RepeatTicket(const std::string& args, std::string& answer, size_t size);
    bool GetDate(const std::string& args, std::string& answer, size_t size);
    bool GetTime(const std::string& args, std::string& answer, size_t size);
    bool SetDate(const std::string& args, std::string& answer, size_t size);
    bool SetTime(const std::string& args, std::string& answer, size_t size);
    bool CashIn(const std::string& args, std::string& answer, size_t size);
    bool CashOut(const std::string& args, std::string& answer, size_t size);
    bool OpenDrawer(const std::string& args, std::string& answer, size_t size);
    bool DrawerSumma(const std::string& args, std::string& answer, size_t size);
    bool CashInOutCommand(const std::string& args, int sign);
    // The shift must be closed for the clock to be set.
    bool ShiftClosed();
    std::string DateText() const;
    std::string TimeText() const;

    // The password of the receipt PRINT_TICKET prints, read once from the command: every line of
    // the receipt goes with it (the ticket row keeps only its first ten characters, which can be
    // another number: "04000000000" would print its lines as 400000000).
    long m_receiptPassword = 0;

    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, EventTimeoutMs()};
};
