#pragma once
// What fiscal printers share around a receipt printed from the ticket table: the walk over the
// ticket rows, the history rows of the printed lines (open, sFlag '*'), the payment rows derived
// from the command's sums, and the closing update that gives every open row the receipt's date,
// number and factory number. Also the reading of service payloads and receipt texts that all
// of them do the same way.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/sql/sql_records.h"
#include "server/sql/sys_time.h"

class ICashReg;
class CSqlManager;

namespace devkit {

// A number in a device's answer (or an equipment row's setting read so), read as the
// device writes it: leading blanks and a sign allowed, reading stops at the first other
// character; 0 when there is no number. Never for a command's text: that is read strictly and
// held against its field (command_fields.h).
long DecimalNumber(std::string_view text);
// The same for a decimal fraction ("12.5"); 0 when there is none.
double DecimalFraction(std::string_view text);
// Fields split at every tab (empty fields keep their place).
std::vector<std::string> TabFields(std::string_view text);
// Fields where a run of tabs counts as one separator.
std::vector<std::string> TabTokens(std::string_view text);
// Field i, or "" when there are fewer fields.
std::string FieldAt(const std::vector<std::string>& fields, size_t i);

// The text in pieces of `width` bytes (the last may be shorter); none for an empty text.
std::vector<std::string> TextPieces(std::string_view text, size_t width);
// Control bytes (below 0x20, and 0x7F) become blanks, so that a text cannot turn into a
// printer command.
std::string PrintableText(std::string_view text);
// "%.3f" of a quantity with a fractional part, "%.0f" of a whole one.
std::string QuantityText(double q);

// The four payment sums of a receipt as history rows keep them (index = paymentType): cash is
// what the receipt total leaves after cheque, credit and card. Sign +1 for a sale (document
// type 0), -1 for anything else.
std::array<double, 4> PaymentRowSums(double total, double cheque, double credit, double card,
                                     uint8_t documentType);

// A device's text for a result code.
struct CodeText {
    int code;
    const char* text;
};

template <size_t N>
const char* TextOf(const CodeText (&table)[N], int code, const char* otherwise = "Неизвестная ошибка") {
    for (const CodeText& e : table)
        if (e.code == code) return e.text;
    return otherwise;
}

// A SERVICE sub-command of a device class: its prefix and the member that runs it with the rest
// of the text.
template <class Device>
struct ServiceCommand {
    const char* prefix;
    bool (Device::*run)(const std::string& args, std::string& answer, size_t size);
};

// Runs the first sub-command whose prefix begins `command` (the answer cut to size - 1);
// `found` is false when none does.
template <class Device, size_t N>
bool RunService(Device& device, const ServiceCommand<Device> (&table)[N], const std::string& command,
                std::string& answer, size_t size, bool& found) {
    for (const ServiceCommand<Device>& c : table) {
        const std::string_view prefix(c.prefix);
        if (command.compare(0, prefix.size(), prefix) != 0) continue;
        found = true;
        std::string text;
        const bool ok = (device.*c.run)(command.substr(prefix.size()), text, size);
        if (ok) answer = size ? text.substr(0, size - 1) : std::string();
        return ok;
    }
    found = false;
    return false;
}

// A receipt's lines from the ticket table, read whole before the receipt is opened, so that every
// number they carry to the device is checked before anything is sent.
class CTicketLines {
public:
    CTicketLines();
    ~CTicketLines();
    // The device's ticket rows through `reader` (CSqlManager::ReadTicketLines); false with the
    // device's last error set. The lines carry a goods connection of their own for their history rows.
    bool Read(CSqlManager& reader, ICashReg& device, const std::string& password, uint8_t documentType);
    const std::vector<TicketLineRecord>& Lines() const { return m_lines; }
    // Each line to the device's PrintTicketLine in npp order; false at the first that fails.
    bool Print(ICashReg& device) const;
    // Lets the lines and their goods connection go.
    void Clear();

private:
    std::unique_ptr<CSqlManager> m_lookups;
    std::vector<TicketLineRecord> m_lines;
};

// One receipt of a fiscal printer from the ticket table to the history.
class CFiscalReceipt {
public:
    explicit CFiscalReceipt(ICashReg& device);

    // A new receipt: the total starts at 0.
    void Begin() { m_total = 0; }
    double Total() const { return m_total; }
    void SetTotal(double total) { m_total = total; }
    void Add(double summa) { m_total += summa; }

    // Reads the device's ticket rows (CTicketLines), before anything is sent for the receipt.
    bool ReadRows(const std::string& password, uint8_t documentType);
    const std::vector<TicketLineRecord>& Rows() const { return m_lines.Lines(); }
    // Feeds the rows read to the device's PrintTicketLine, then lets them go.
    bool PrintRows();
    // The history row of a printed goods (notify 3) or discount/markup (notify 7) line, through
    // the line's connection: q and summa times sign, sFlag '*'.
    bool StoreLine(const TicketLineRecord& line, int sign);
    // The payment rows (notify 8) whose sum is above 0.
    bool StorePayments(double cheque, double credit, double card, uint8_t documentType);
    // Closes every open row of the device (notify 10). documentType 0 leaves the rows' own.
    bool Close(const SysTime& date, const std::string& ticketNumber, uint8_t operatorId, uint8_t documentType,
               const std::string& factoryNumber);
    // Takes back the device's open history rows.
    void TakeBackRows();
    // Takes back the open rows and deletes the ticket rows.
    void Rollback();
    // Deletes the device's ticket rows.
    bool DropTicket();

private:
    CSqlManager* Sql() const;

    ICashReg& m_device;
    double m_total = 0;
    CTicketLines m_lines;
};

}  // namespace devkit
