/*
 * Plays a label printer: it splits incoming bytes into command lines, gathers them into labels and
 * answers status requests. OnBytes feeds each chunk to the stream, whose Line() sorts the lines
 * into status requests, label starts, prints and label commands; OnBytes then turns the requests
 * left pending into one answer. A breach of the language is reported and reading goes on. The
 * setters and getters share the m_state lock with OnBytes.
 */
#include "tests/sim/zebra/zebra_sim.h"

#include <regex>
#include <thread>

namespace sim {
namespace {

// The commands of a label's setup and of its fields, as the printer's language spells them.
const std::regex kSetupLine(R"re(N|eR0,0|I8,C,001|rY|JF|WY|S4|D07|R000,000|ZT|UN|q\d+|Q\d+,\d+)re");
const std::regex kText(R"re(A\d+,\d+,[0-3],[1-5],[1-9],[1-9],[NR],"([^"]*)")re");
const std::regex kBarCode(R"re(B\d+,\d+,[0-3],E30,\d+,\d+,\d+,[BN],"(\d{12})")re");
// "P2" means two copies; a bare "P" does not match, so it is reported as unknown and the label
// stays open.
const std::regex kPrint(R"re(P(\d+))re");

}  // namespace

// Bytes after the last line feed wait in m_line, so a command may arrive split over several calls.
// A carriage return is not stripped: it stays in the line and is reported as a control byte.
void EplStream::Feed(std::string_view bytes) {
    for (char c : bytes) {
        if (c == '\n') {
            Line(m_line);
            m_line.clear();
        } else {
            m_line.push_back(c);
        }
    }
}

bool EplStream::TakeStatusRequest() {
    if (m_pending == 0) return false;
    --m_pending;
    return true;
}

void EplStream::Check(const std::string& line) {
    // Read as unsigned, since a Cyrillic byte of 0x80 or more would be negative in a signed char
    // and pass for a control byte.
    for (unsigned char c : line)
        if (c < 0x20) m_report("a control byte in the command line " + line);
}

void EplStream::Line(const std::string& line) {
    std::smatch m;
    Check(line);
    if (line == "^ee") {
        if (m_inLabel) m_report("a status request inside a label");
        ++m_statusRequests;
        ++m_pending;
        return;
    }
    if (line.empty()) return;  // the blank line that ends a previous command
    if (line == "N") {
        if (m_inLabel) m_report("a label started inside a label");
        m_inLabel = true;
        // Whatever an unfinished label had gathered is dropped here. The "N" line itself is not
        // stored among the commands.
        m_label = EplLabel{};
        return;
    }
    if (!m_inLabel) {
        m_report("a command outside a label: " + line);
        return;
    }
    if (std::regex_match(line, m, kPrint)) {
        m_label.copies = std::stoi(m[1].str());
        if (m_label.copies < 1) m_report("a label printed no times");
        m_labels.push_back(m_label);
        m_inLabel = false;
        return;
    }
    if (!std::regex_match(line, kSetupLine) && !std::regex_match(line, kText) && !std::regex_match(line, kBarCode))
        m_report("not a command of the printer: " + line);
    // An unknown line is kept too, after its report, so the label shows what was really sent.
    m_label.commands.push_back(line);
}

std::vector<EplLabel> ParseEpl(std::string_view bytes, sim::Violations& violations) {
    EplStream stream([&](const std::string& what) { violations.Report(what); });
    stream.Feed(bytes);
    return stream.Labels();
}

ZebraSim::ZebraSim(PtyPair& pty) : DeviceEndpoint(pty) { Start(); }
ZebraSim::~ZebraSim() { Stop(); }

void ZebraSim::SetStatus(int code, int busyAnswers) {
    std::lock_guard lock(m_state);
    m_status = code;
    m_busy = busyAnswers;
}

void ZebraSim::XoffAtStatus(std::chrono::milliseconds resumeAfter) {
    std::lock_guard lock(m_state);
    m_xoffNext = true;
    m_resumeAfter = resumeAfter;
}

size_t ZebraSim::BytesSinceXoff() const {
    std::lock_guard lock(m_state);
    return m_sinceXoff;
}

std::vector<EplLabel> ZebraSim::Labels() const {
    std::lock_guard lock(m_state);
    return m_stream.Labels();
}

int ZebraSim::StatusRequests() const {
    std::lock_guard lock(m_state);
    return m_stream.StatusRequests();
}

std::string ZebraSim::Received() const {
    std::lock_guard lock(m_state);
    return m_received;
}

void ZebraSim::OnBytes(const std::string& bytes) {
    if (Muted()) return;
    std::string answer;
    std::chrono::milliseconds resume{0};
    {
        std::lock_guard lock(m_state);
        m_received += bytes;
        m_stream.Feed(bytes);
        // A status request is answered even while the line is stopped; label bytes are not taken.
        if (m_xoff && bytes != "^ee\n") {
            // The byte already written when XOFF came may still arrive; more means it was ignored.
            m_sinceXoff += bytes.size();
            if (m_sinceXoff > 1) Violation("bytes sent while the printer had sent XOFF");
            resume = m_resumeAfter;
        }
        while (m_stream.TakeStatusRequest()) {
            // With status 7 and two busy answers left, three requests get 50, 50 and 07.
            const int code = m_busy > 0 ? (--m_busy, 50) : m_status;
            answer += std::string{char('0' + code / 10 % 10), char('0' + code % 10), '\r', '\n'};
        }
        if (!answer.empty() && m_xoffNext) {
            m_xoffNext = false;
            m_xoff = true;
            m_sinceXoff = 0;
            answer = char(0x13) + answer;  // (insert() draws a false -Wrestrict from g++ 12)
        }
    }
    // The wait runs without the lock, so the getters stay usable. m_xoff falls before XON goes
    // out; otherwise bytes sent promptly on XON would count as sent against XOFF.
    if (resume.count() > 0) {
        std::this_thread::sleep_for(resume);
        {
            std::lock_guard lock(m_state);
            m_xoff = false;
        }
        Raw("\x11");
    }
    // A spoiled answer loses its line end.
    if (!answer.empty()) Answer(answer, [](std::string& a) { a[a.size() - 2] = 'x'; });
}

}  // namespace sim
