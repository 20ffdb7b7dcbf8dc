/*
 * Composes EPL2 labels and carries them to the printer over a serial line, a port file or a print
 * queue, chosen once in the constructor. The print methods build a list of command lines, open the
 * channel, pass the lines to Write and close the channel again. On the serial line, OnReceive
 * handles incoming bytes while Write and AskStatus wait on m_changed for an XON or a status
 * answer. The flags they share are guarded by m_lock, and the destructor sets m_closing to release
 * a waiting Write. Values are cleaned before they enter a command, so their text cannot end a
 * quoted field.
 */
#include "server/peripherals/zebra/zebra.h"

#include "common/format.h"
#include "common/timeouts.h"
#include "server/devkit/label_printer.h"

using namespace std::chrono_literals;

namespace {

constexpr size_t kAnswerCapacity = 200;
constexpr char kXon = 0x11;
constexpr char kXoff = 0x13;
constexpr const char* kSwitchedOff = "ОТКЛ.";
// Four bytes long; AskStatus passes that length as a number, so the two must change together.
constexpr const char* kStatusRequest = "^ee\n";
constexpr const char* kDocumentName = "Label";

// The leading line feed ends any unfinished command left in the printer, and N then clears the
// image buffer.
constexpr const char* kStart = "\nN\n";
constexpr const char* kReference = "eR0,0\n";
// The fixed layouts append their own q and Q size commands to this block. A template label sends
// it as it stands.
constexpr const char* kSetup = "I8,C,001\nrY\nJF\nWY\nS4\nD07\nR000,000\nZT\nUN\n";

// The position of a name is its field index, so the order must match the kField constants.
// Swapping two entries would print one value in place of the other.
const char* const kFieldNames[kFieldCount] = {"footer1", "footer2", "pluname1", "pluname2", "plu",
                                              "info1",   "info2",   "info3",    "info4",    "info5",
                                              "info6",   "info7",   "info8",    "info9",    "info10",
                                              "info11",  "info12",  "price",    "bdate"};

std::string BarCodeText(const std::string& plu) { return devkit::LabelBarCode(ZebraFieldText(plu)); }

}  // namespace

// A double quote would end the EPL2 text field and a backslash starts an escape, so they become an
// apostrophe and a slash. For example, 5" a\b becomes 5' a/b. The result contains nothing left to
// replace, so cleaning a value twice does no harm.
std::string ZebraFieldText(std::string_view value) {
    std::string out(value);
    for (char& c : out) {
        if (c == '"') c = '\'';
        else if (c == '\\') c = '/';
        else if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return out;
}

bool ExpandZebraTemplate(std::string_view tpl, const ZebraTemplateValues& values, size_t budget, std::string& out,
                         devkit::LabelFieldCut* cut) {
    const devkit::LabelTemplateSyntax syntax;  // {name,width}, quoted
    return devkit::ExpandLabelTemplate(
        tpl, syntax,
        [&](const std::string& name) {
            for (size_t f = 0; f < kFieldCount; ++f)
                if (name == kFieldNames[f]) return values[f];
            // A name that is not in the table expands as an empty value.
            return std::string();
        },
        budget, out, cut);
}

// Accepts two digits followed by CR and LF: "07" gives 0 * 10 + 7 = 7. A shorter answer such as
// "7" with its line end, or one with a non-digit, is a bad answer.
int ZebraAnswerCode(std::string_view answer) {
    if (answer.size() < 4 || answer[2] != '\r' || answer[3] != '\n') return kZebraBadAnswer;
    int code = 0;
    for (size_t i = 0; i < 2; ++i) {
        if (answer[i] < '0' || answer[i] > '9') return kZebraBadAnswer;
        code = code * 10 + (answer[i] - '0');
    }
    return code;
}

CZebra::CZebra(const char* deviceName, uint8_t layout, const char* footer1, const char* footer2, CSerial& port)
    : m_layout(layout), m_serial(port) {
    m_deviceName = deviceName ? std::string(deviceName).substr(0, 255) : std::string();
    // Null and empty names differ: null means the serial line, while an empty name is a print
    // queue without a name, which OpenPrinter and AskStatus refuse. The switched-off name is a
    // port file that is never opened.
    if (m_deviceName.empty())
        m_channel = deviceName ? ZebraChannel::Printer : ZebraChannel::Serial;
    else if (m_deviceName == kSwitchedOff)
        m_channel = ZebraChannel::PortFile, m_switchedOff = true;
    else if (m_deviceName.compare(0, 3, "LPT") == 0 || m_deviceName[0] == '/')
        m_channel = ZebraChannel::PortFile;
    else
        m_channel = ZebraChannel::Printer;
    // The job is assigned here because the shortened name does not exist before the constructor
    // body.
    m_job = devkit::CRawPrintJob(m_deviceName);
    m_footer1 = std::string(footer1 ? footer1 : "").substr(0, devkit::kLabelFooterWidth);
    m_footer2 = std::string(footer2 ? footer2 : "").substr(0, devkit::kLabelFooterWidth);
}

CZebra::~CZebra() {
    {
        std::lock_guard lock(m_lock);
        // Set under the lock so that a Write about to wait cannot miss it between testing its
        // condition and going to sleep.
        m_closing = true;
    }
    m_changed.notify_all();
    m_job.Abort();
    m_portFile.Close();
}

bool CZebra::OpenPort() {
    if (m_channel != ZebraChannel::PortFile) return false;
    m_portFile.Close();
    if (m_switchedOff) return false;
    const bool opened = m_portFile.Open(devkit::PortFilePath(m_deviceName));
    // Remembers why the last attempt failed, for PortRefusal to report later. A successful open
    // clears it.
    m_emptyPortValue = !opened && devkit::PortFileValueEmpty(m_deviceName);
    return opened;
}

std::string CZebra::PortRefusal() const {
    return m_emptyPortValue ? EmptyPortValueText(m_deviceName) : std::string();
}

std::string CZebra::EmptyPortValue() const {
    const bool empty = m_channel == ZebraChannel::PortFile && !m_switchedOff && devkit::PortFileValueEmpty(m_deviceName);
    return empty ? EmptyPortValueText(m_deviceName) : std::string();
}

void CZebra::ClosePort() {
    if (m_channel == ZebraChannel::PortFile) m_portFile.Close();
}

bool CZebra::OpenPrinter() {
    if (m_channel != ZebraChannel::Printer) return false;
    m_job.Abort();
    if (m_deviceName.empty()) return false;
    return m_job.Start(kDocumentName);
}

// Having no active job is a failure here, so a label whose job is gone is not reported as printed.
bool CZebra::ClosePrinter() {
    if (m_channel != ZebraChannel::Printer || !m_job.Active()) return false;
    return m_job.Finish();
}

bool CZebra::XonSignalled() {
    std::lock_guard lock(m_lock);
    return m_xonSignalled;
}

bool CZebra::SerialUsable() { return m_serial.Alive(); }

bool CZebra::Write(std::string_view bytes) {
    // An empty line counts as a failure, which is why PrintTemplate leaves empty lines out.
    if (bytes.empty()) return false;
    switch (m_channel) {
    case ZebraChannel::Printer:
        if (!m_job.Active()) return false;
        // The job just collects the bytes; whether they went through is known when ClosePrinter
        // finishes it.
        m_job.Add(bytes);
        return true;
    case ZebraChannel::PortFile:
        // PortStatus opens a closed file to ask its state and closes it again, so it can succeed
        // with no file open. The IsOpen test after it catches that case.
        if (PortStatus() != 0 || !m_portFile.IsOpen() || !m_portFile.Write(bytes)) {
            if (m_portFile.IsOpen()) m_status = kZebraNoAnswer;
            ClosePort();
            return false;
        }
        return true;
    case ZebraChannel::Serial:
        break;
    }
    const auto pace = Timeout("zebra.xon", 10000ms);
    // Bytes go out one at a time, and after each one the loop waits until XON is in force. The
    // flag stays set until an XOFF arrives, so an unhindered printer costs no waiting. The
    // time-out applies to each byte, not to the whole line. m_lock is released during the serial
    // write, so OnReceive can go on updating the flag.
    for (char c : bytes) {
        {
            std::lock_guard lock(m_lock);
            if (m_closing) return false;
        }
        if (!SerialUsable() || !m_serial.Write(&c, 1)) return false;
        std::unique_lock lock(m_lock);
        if (!m_changed.wait_for(lock, pace, [&] { return m_xonSignalled || m_closing; }) || m_closing) return false;
    }
    return SerialUsable();
}

// Leaves the file as it found it: open if a label is being written, closed if it was opened just
// for this question.
int CZebra::PortStatus() {
    if (m_channel != ZebraChannel::PortFile) return kZebraNoAnswer;
    const bool wasOpen = m_portFile.IsOpen();
    if (!wasOpen && !OpenPort()) return kZebraNoAnswer;
    m_status = m_portFile.State() == devkit::PrinterState::Online ? kZebraReady : kZebraNoAnswer;
    if (!wasOpen) ClosePort();
    return m_status;
}

int CZebra::Status() { return m_answers.Keep(AskStatus(), {kZebraNoAnswer, kZebraBadAnswer}); }

int CZebra::AskStatus() {
    if (m_channel == ZebraChannel::Printer) {
        if (m_deviceName.empty()) return kZebraNoAnswer;
        return devkit::PrinterOnline(m_deviceName) ? kZebraReady : kZebraNoAnswer;
    }
    if (m_channel == ZebraChannel::PortFile) return m_switchedOff ? kZebraNoAnswer : PortStatus();
    if (!SerialUsable() || m_serial.isVirtual) return kZebraNoAnswer;
    {
        std::lock_guard lock(m_lock);
        // The old answer is cleared and collecting is switched on before the request goes out.
        // Done afterwards, it could wipe out a quick answer.
        m_answer.clear();
        m_statusSignalled = false;
    }
    if (!m_serial.Write(kStatusRequest, 4)) {
        std::lock_guard lock(m_lock);
        // Ends the collecting, so that bytes arriving later are not taken for the answer to this
        // request.
        m_statusSignalled = true;
        return m_status = kZebraNoAnswer;
    }
    std::unique_lock lock(m_lock);
    // The condition is tested before sleeping, so an answer that came in between the write and
    // this wait is not lost. On a time-out the request is closed and the status becomes no answer.
    if (!m_changed.wait_for(lock, Timeout("zebra.status", 2000ms), [&] { return m_statusSignalled; })) {
        m_status = kZebraNoAnswer;
        m_statusSignalled = true;
    }
    return m_status;
}

void CZebra::OnReceive(const char* data, size_t length) {
    {
        std::lock_guard lock(m_lock);
        // A block that would push the buffer past its capacity is dropped together with what was
        // collected, and nobody is woken.
        if (m_answer.size() + length > kAnswerCapacity) {
            m_answer.clear();
            return;
        }
        for (size_t i = 0; i < length; ++i) {
            const char c = data[i];
            // Flow control bytes are taken out of the stream first, so an XON in the middle of an
            // answer does not shift its four characters.
            if (c == kXon) {
                m_xonSignalled = true;
            } else if (c == kXoff) {
                m_xonSignalled = false;
            } else if (!m_statusSignalled) {
                m_answer.push_back(c);
                if (m_answer.size() == 4) {
                    m_status = ZebraAnswerCode(m_answer);
                    m_statusSignalled = true;
                    break;
                }
            } else {
                // With no request open, other bytes are discarded, which also removes the previous
                // answer.
                m_answer.clear();
            }
        }
    }
    // Notified after the lock is released, so a woken thread can take it at once.
    m_changed.notify_all();
}

// The serial line has nothing to open here and succeeds; Write checks the port itself.
bool CZebra::OpenChannel() {
    bool ok = true;
    if (m_channel == ZebraChannel::Printer) ok = OpenPrinter();
    else if (m_channel == ZebraChannel::PortFile) ok = OpenPort();
    if (!ok) m_status = kZebraNoAnswer;
    return ok;
}

bool CZebra::CloseChannel() {
    if (m_channel == ZebraChannel::Printer) return ClosePrinter();
    ClosePort();
    return true;
}

bool CZebra::PrintLines(const std::string* lines, size_t count) {
    if (!OpenChannel()) return false;
    bool ok = true;
    for (size_t i = 0; ok && i < count; ++i) ok = Write(lines[i]);
    // Must come before CloseChannel, which would otherwise finish a job that is still active and
    // submit part of a label. On the other channels the closing P command is never sent after a
    // failure.
    if (!ok) m_job.Abort();
    // A queue takes the label only when the whole job went through.
    const bool closed = CloseChannel();
    return ok && (m_channel != ZebraChannel::Printer || closed);
}

// Each text field is padded and cut to exactly 30 characters, while the price is right-aligned in
// 7, so "12.50" gets two leading spaces. The P command with the number of copies stands last,
// because it prints what the lines before it have drawn.
bool CZebra::PrintLayout30(const std::string& name1, const std::string& name2, const std::string& plu,
                           const std::string& price, int copies) {
    m_footer1 = ZebraFieldText(m_footer1);
    m_footer2 = ZebraFieldText(m_footer2);
    const std::string lines[] = {
        kStart,
        kReference,
        std::string(kSetup) + "q448\nQ239,20\n",
        Format("A15,5,0,3,1,1,N,\"%-30.30s\"\n", ZebraFieldText(name1).c_str()),
        Format("A15,30,0,3,1,1,N,\"%-30.30s\"\n", ZebraFieldText(name2).c_str()),
        "B15,70,0,E30,2,2,80,B,\"" + BarCodeText(plu) + "\"\n",
        "A250,70,0,4,1,1,N,\"ЦЕНА:\"\n",
        Format("A250,110,0,2,2,3,N,\"%7.7s\"\n", ZebraFieldText(price).c_str()),
        Format("A15,180,0,3,1,1,N,\"%-30.30s\"\n", m_footer1.c_str()),
        Format("A15,205,0,3,1,1,N,\"%-30.30s\"\n", m_footer2.c_str()),
        Format("P%d\n", copies),
    };
    return PrintLines(lines, std::size(lines));
}

// The smaller label takes 22 characters per text line, so a name of 25 loses its last three. It
// prints the first footer and leaves out the second.
bool CZebra::PrintLayout25(const std::string& name1, const std::string& name2, const std::string& plu,
                           const std::string& price, int copies) {
    m_footer1 = ZebraFieldText(m_footer1);
    m_footer2 = ZebraFieldText(m_footer2);
    const std::string lines[] = {
        kStart,
        kReference,
        std::string(kSetup) + "q288\nQ200,24\n",
        Format("A8,0,0,2,1,1,N,\"%-22.22s\"\n", ZebraFieldText(name1).c_str()),
        Format("A8,23,0,2,1,1,N,\"%-22.22s\"\n", ZebraFieldText(name2).c_str()),
        "B28,47,0,E30,2,2,60,B,\"" + BarCodeText(plu) + "\"\n",
        "A8,133,0,4,1,1,N,\"ЦЕНА\"\n",
        Format("A80,125,0,3,2,2,N,\"%7.7s\"\n", ZebraFieldText(price).c_str()),
        Format("A8,167,0,2,1,1,N,\"%-22.22s\"\n", m_footer1.c_str()),
        Format("P%d\n", copies),
    };
    return PrintLines(lines, std::size(lines));
}

// Takes the values by copy, so the footers and the cleaning do not reach the caller's data.
// CheckLabel and PrintTemplate both come through here and therefore judge a label alike.
bool CZebra::TemplateBody(ZebraTemplateValues values, std::string_view tpl, std::string& body,
                          devkit::LabelFieldCut& cut) const {
    values[kFieldFooter1] = m_footer1;
    values[kFieldFooter2] = m_footer2;
    // The budget grows with the input: a template of 500 bytes with values of 100 bytes in total
    // gets 500 + 200 + 100 + 19 * 2 = 838.
    size_t budget = tpl.size() + 200;
    for (std::string& v : values) {
        v = ZebraFieldText(v);
        budget += v.size() + 2;
    }
    return ExpandZebraTemplate(tpl, values, budget, body, &cut);
}

bool CZebra::PrintTemplate(ZebraTemplateValues values, int copies, std::string_view tpl, devkit::LabelFieldCut& cut) {
    std::string body;
    // The body is expanded before the channel is opened, so a template that fails leaves the
    // printer untouched.
    if (!TemplateBody(std::move(values), tpl, body, cut)) return false;
    if (!OpenChannel()) return false;
    const std::string lines[] = {kStart, kReference, kSetup, body, Format("P%d\n", copies)};
    bool ok = true;
    for (const std::string& line : lines)
        if (ok && !line.empty()) ok = Write(line);
    if (!ok) m_job.Abort();
    const bool closed = CloseChannel();
    return ok && (m_channel != ZebraChannel::Printer || closed);
}
