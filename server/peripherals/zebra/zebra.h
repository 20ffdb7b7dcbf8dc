#pragma once
// CZebra: the link of the EPL2 label printers. Page-mode command text goes over a serial line
// (paced by the printer's XON/XOFF), a port file or a printer queue (one raw job per label);
// the printer's status is asked with "^ee" on the serial line, from the port, or from the queue.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "server/devkit/answer_record.h"
#include "server/devkit/label_printer.h"
#include "server/devkit/print_channel.h"
#include "server/transport/serial.h"

enum ZebraStatus : int {
    kZebraReady = 0,
    kZebraBusy = 50,
    kZebraBadLayout = 13,
    kZebraNoMemory = 252,
    kZebraPrintFailed = 253,
    kZebraBadAnswer = 254,
    kZebraNoAnswer = 255,
};

enum class ZebraChannel { Serial, PortFile, Printer };

// The texts a template field may name, in the order of ZebraTemplateValues.
enum ZebraField : size_t {
    kFieldFooter1, kFieldFooter2, kFieldName1, kFieldName2, kFieldPlu,
    kFieldInfo1, kFieldInfo12 = kFieldInfo1 + 11, kFieldPrice, kFieldDate, kFieldCount
};
using ZebraTemplateValues = std::array<std::string, kFieldCount>;

// A value made safe to stand between double quotes of a printer command: a double quote becomes
// an apostrophe, a backslash (the languages' escape) a slash, a control byte a space.
std::string ZebraFieldText(std::string_view value);

// Expands a label template: "{name,width}" becomes the named value between double quotes,
// aligned in |width| characters (negative: left). False when a field is malformed, the output
// would pass budget - 50 bytes, or the price is wider than its field (`cut` names it).
bool ExpandZebraTemplate(std::string_view tpl, const ZebraTemplateValues& values, size_t budget, std::string& out,
                         devkit::LabelFieldCut* cut = nullptr);

// The status code of a "^ee" answer of four bytes: "NN\r\n".
int ZebraAnswerCode(std::string_view answer);

class CZebra : public ISerialEvents {
public:
    // deviceName: null for the serial line; "" for a queue that cannot be named; "LPTn" or a path
    // for a port file; "ОТКЛ." for the switched-off port file; any other name for a queue.
    CZebra(const char* deviceName, uint8_t layout, const char* footer1, const char* footer2, CSerial& port);
    ~CZebra() override;
    CZebra(const CZebra&) = delete;
    CZebra& operator=(const CZebra&) = delete;

    ZebraChannel Channel() const { return m_channel; }
    bool OpenPort();
    void ClosePort();
    bool OpenPrinter();
    bool ClosePrinter();
    bool Write(std::string_view bytes);
    int PortStatus();
    int Status();
    // The printer answered the last status request (any thread).
    bool Answered() const { return m_answers.Answered(); }
    // Why the port file could not be opened last, when its Ports value is empty (any thread);
    // else empty.
    std::string PortRefusal() const;
    // The refusal of a port file whose Ports value is empty now; else empty.
    std::string EmptyPortValue() const;
    // The printer has not stopped the line with XOFF.
    bool XonSignalled();

    void OnReceive(const char* data, size_t length) override;

    bool PrintLayout30(const std::string& name1, const std::string& name2, const std::string& plu,
                       const std::string& price, int copies);
    bool PrintLayout25(const std::string& name1, const std::string& name2, const std::string& plu,
                       const std::string& price, int copies);
    // The template with the values (and the footers) put in, nothing sent. False when it cannot
    // be expanded; `cut` then names a price wider than the template's field for it.
    bool TemplateBody(ZebraTemplateValues values, std::string_view tpl, std::string& body,
                      devkit::LabelFieldCut& cut) const;
    // False also when the price is wider than the template's field for it: `cut` names it and
    // nothing is sent.
    bool PrintTemplate(ZebraTemplateValues values, int copies, std::string_view tpl, devkit::LabelFieldCut& cut);

    // The fixed layouts' price field: a wider price text is not printed (cut, it would be another
    // price). Their text fields cut what is longer, as the layouts are drawn.
    static constexpr size_t kPriceWidth = 7;

protected:
    uint8_t m_layout = 0;
    std::string m_footer1, m_footer2;

private:
    int AskStatus();
    bool OpenChannel();
    bool CloseChannel();
    bool SerialUsable();
    bool PrintLines(const std::string* lines, size_t count);

    std::string m_deviceName;
    ZebraChannel m_channel = ZebraChannel::Serial;
    bool m_switchedOff = false;
    std::atomic<bool> m_emptyPortValue{false};   // the last open failed on an empty Ports value
    devkit::CPortFile m_portFile;
    devkit::CRawPrintJob m_job;
    CSerial& m_serial;

    devkit::CAnswerRecord m_answers;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_statusSignalled = true;
    bool m_xonSignalled = true;
    bool m_closing = false;
    int m_status = 0;
    std::string m_answer;
};
