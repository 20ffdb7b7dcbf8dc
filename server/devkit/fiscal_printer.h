#pragma once
// CFiscalPrinter: what every fiscal printer is as a device of the server, declared once. A
// family derives from it first and from its link class second,
//
//     class CSSpark final : public devkit::CFiscalPrinter<CSSpark>, public CSpark
//
// and keeps its serial port as its own last member: the port thread calls into the family, so
// the port must go first; the base only keeps the port's address. The base gives the port, the
// name and SERVICE: the family's StartService, then the first row of the family's
// kServiceCommands whose prefix begins the command, else the base device's refusal. What each
// printer does its own way is the pure part below, with OpenCashier and CloseCashier where the
// printer registers a cashier. A receipt goes through m_receipt. GET_INFO asks the printer, so
// the equipment table holds it for that, and a GET_INFO that meets a command answers from the
// family's Answering.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/device/cash_reg.h"
#include "server/devkit/fiscal_receipt.h"

class CSerial;

namespace devkit {

template <class Printer>
class CFiscalPrinter : public ICashReg {
public:
    CSerial* GetSerial() final { return &m_serial; }
    std::string GetName() final { return m_name; }
    bool Service(const std::string& command, std::string& answer, size_t answerSize) final {
        answer.clear();
        bool found = false;
        const bool ok =
            RunService(static_cast<Printer&>(*this), Printer::kServiceCommands, command, answer, answerSize, found);
        if (found) return ok;
        return StartService() && ICashReg::Service(command, answer, answerSize);
    }

    bool PrintTicketLine(const TicketLineRecord& line) override = 0;
    bool PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque, double credit,
                     double card, int& number, std::string& date, std::string& time) override = 0;
    std::string GetErrorText() override = 0;
    void GetInfo(std::string& info, size_t size, int& flag) override = 0;
    // Every printer asks its status for GET_INFO.
    bool InfoTalks() const final { return true; }

protected:
    // port: the family's own member, not yet made when this base is.
    CFiscalPrinter(const char* name, CSerial& port, int eqId, const char* sectionId, int penny, uint8_t mode)
        : ICashReg(eqId, sectionId, penny, mode), m_name(name), m_serial(port) {}

    // Whether the printer answered its last exchange (for GET_INFO while a command holds it).
    bool Answering() override = 0;

    // Before a SERVICE sub-command talks to the printer (its numbers read): forgets the last
    // command's error and reads what every sub-command needs; false ends SERVICE with that failure.
    virtual bool StartService() {
        lastError = 0;
        return true;
    }

    CFiscalReceipt m_receipt{*this};

private:
    const char* const m_name;
    CSerial& m_serial;
};

}  // namespace devkit
