/*
 * Runs a till on one background thread: Serve accepts a connection, Handle cuts its bytes into
 * lines at CR, Answer carries out a line and composes the reply, and Send writes it. Tests set up
 * and read the goods, clients, history and faults from their own threads, so that state is shared
 * under m_lock. Connections are served one after another, and the stored data outlives each of
 * them.
 */
#include "tests/sim/tarvis/tarvis_sim.h"

#include <poll.h>
#include <regex>
#include <unistd.h>

namespace sim {

namespace {

// Empty fields are kept, so "A", two tabs and "B" give three fields, and an empty text gives one
// empty field.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t tab = text.find('\t', start);
        out.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

// The count is compared first, which also keeps patterns[i] in range. regex_match must cover the
// whole field, so "12.5" fails kMoney and "12.50" passes.
bool Matches(const std::vector<std::string>& f, const std::vector<const char*>& patterns) {
    if (f.size() != patterns.size()) return false;
    for (size_t i = 0; i < f.size(); ++i)
        if (!std::regex_match(f[i], std::regex(patterns[i]))) return false;
    return true;
}

// The length limit counts bytes, so a multibyte character uses up several.
constexpr const char* kText18 = "[^\\t\\r\\n]{1,18}";
constexpr const char* kMoney = "-?\\d+\\.\\d\\d";
constexpr const char* kAmount = "-?\\d+\\.\\d\\d\\d";
constexpr const char* kInt = "-?\\d+";

}  // namespace

TarvisSim::TarvisSim() { m_thread = std::thread([this] { Serve(); }); }

// Serve and Handle wait at most 50 ms at a time for input, so they soon see m_stop. The thread
// must be joined before the members it uses are destroyed.
TarvisSim::~TarvisSim() {
    m_stop = true;
    m_thread.join();
}

std::string TarvisSim::Fields(std::initializer_list<std::string> fields) {
    std::string out;
    // Testing out.empty() instead would lose the tab after an empty first field.
    bool first = true;
    for (const std::string& f : fields) {
        if (!first) out += '\t';
        out += f;
        first = false;
    }
    return out;
}

void TarvisSim::AddHistory(const std::string& fields) { AddRawHistoryLine("HISTORY:" + fields); }

void TarvisSim::AddRawHistoryLine(const std::string& line) {
    std::lock_guard lock(m_lock);
    m_history.push_back(line);
}

size_t TarvisSim::HistoryLeft() const {
    std::lock_guard lock(m_lock);
    return m_history.size();
}

void TarvisSim::HoldHistoryEnd(bool hold) {
    std::lock_guard lock(m_lock);
    m_holdEnd = hold;
}

void TarvisSim::SetFactoryNumber(const std::string& number) {
    std::lock_guard lock(m_lock);
    m_factoryNumber = number;
}

// Silence and Noise last until another fault is set; HangUp and Late reset themselves after one
// command.
void TarvisSim::SetFault(Fault fault) {
    std::lock_guard lock(m_lock);
    m_fault = fault;
}

void TarvisSim::RefusePlu(const std::string& code, const std::string& text) {
    std::lock_guard lock(m_lock);
    m_refused[code] = text;
}

std::map<std::string, std::vector<std::string>> TarvisSim::Goods() const {
    std::lock_guard lock(m_lock);
    return m_goods;
}

std::map<std::string, std::vector<std::string>> TarvisSim::Clients() const {
    std::lock_guard lock(m_lock);
    return m_clients;
}

std::vector<std::string> TarvisSim::Commands() const {
    std::lock_guard lock(m_lock);
    return m_commands;
}

void TarvisSim::Serve() {
    while (!m_stop) {
        ByteLink link = m_listener.Accept(milliseconds(50));
        if (!link.Valid()) continue;
        ++m_connections;
        Handle(link);
    }
}

void TarvisSim::Handle(ByteLink& link) {
    std::string pending;
    while (!m_stop) {
        pollfd p{link.Fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char chunk[1024];
        const ssize_t n = ::read(link.Fd(), chunk, sizeof chunk);
        if (n <= 0) return;   // the server hung up
        pending.append(chunk, size_t(n));
        if (pending.find('\n') != std::string::npos) m_violations->Report("LF in a command");
        // One read may bring several commands or part of one: complete lines are answered in order
        // and the tail waits in pending for the next read.
        for (size_t cr; (cr = pending.find('\r')) != std::string::npos;) {
            const std::string line = pending.substr(0, cr);
            pending.erase(0, cr + 1);
            std::string out;
            bool late = false;
            {
                // The lock must be released before Answer, which takes the same non-recursive
                // mutex, and the delay below is slept without it so that tests can still read the
                // state.
                std::lock_guard lock(m_lock);
                late = m_fault == Fault::Late;
                if (late) m_fault = Fault::None;
            }
            if (!Answer(line, out)) {
                link.Close();
                return;
            }
            if (late) std::this_thread::sleep_for(m_lateDelay);
            Send(link, out);
        }
    }
}

void TarvisSim::Send(ByteLink& link, const std::string& out) {
    // Silence and a held history end leave out empty, and then nothing is written.
    if (out.empty()) return;
    if (m_split > 0)
        link.WriteSplit(out, m_split, milliseconds(20));
    else
        link.Write(out);
}

bool TarvisSim::Answer(const std::string& line, std::string& out) {
    std::lock_guard lock(m_lock);
    // Recorded ahead of the faults, so commands that are ignored or cut off are still listed.
    m_commands.push_back(line);
    if (m_fault == Fault::HangUp) {
        m_fault = Fault::None;
        return false;
    }
    // Returns before the dispatch, so a silenced SET_PLU stores nothing either.
    if (m_fault == Fault::Silence) return true;
    if (m_fault == Fault::Noise) out += "\nOK:after an LF\rSTATUS:idle\r";
    auto error = [&](const std::string& text) { out += "ERROR:" + text + "\r"; };
    if (line == "GET_HISTORY") {
        if (m_history.empty()) {
            if (m_holdEnd) return true;
            out += "HISTORY:*\r";
        } else {
            out += m_history.front() + "\r";
            // The record leaves the queue when the answer is composed, so it is not offered again
            // if the connection drops before delivery.
            m_history.pop_front();
        }
    } else if (line == "GET_FNUMBER") {
        out += "FNUMBER:" + m_factoryNumber + "\r";
    } else if (line == "DELETE_PLU:ALL") {
        m_goods.clear();
        out += "OK:\r";
    } else if (line == "DELETE_CLIENT:ALL") {
        m_clients.clear();
        out += "OK:\r";
    } else if (line.rfind("SET_PLU:", 0) == 0) {
        const std::vector<std::string> f = Split(line.substr(8));
        // Fifteen fields are required. A malformed line is a violation, whereas a code set by
        // RefusePlu gets its error text without one.
        if (!Matches(f, {kText18, "[^\\t]{1,18}", "[^\\t]{1,60}", kMoney, kInt, kMoney, kAmount, kAmount, kAmount,
                         kInt, kInt, "[01]", "[01]", kInt, kInt})) {
            m_violations->Report("malformed SET_PLU: " + line);
            error("Неверная строка товара");
        } else if (auto refused = m_refused.find(f[0]); refused != m_refused.end()) {
            error(refused->second);
        } else {
            // Keyed by the first field, so sending a code again replaces the earlier goods.
            m_goods[f[0]] = f;
            out += "OK:\r";
        }
    } else if (line.rfind("SET_CLIENT:", 0) == 0) {
        const std::vector<std::string> f = Split(line.substr(11));
        if (!Matches(f, {"[^\\t]{1,13}", "[^\\t]{1,40}", kMoney, kMoney, "0\\.00", "[^\\t]{1,40}"})) {
            m_violations->Report("malformed SET_CLIENT: " + line);
            error("Неверная строка клиента");
        } else {
            m_clients[f[0]] = f;
            out += "OK:\r";
        }
    } else {
        // The host still gets an error line and the connection stays open.
        m_violations->Report("unknown command: " + line);
        error("Неизвестная команда");
    }
    return true;
}

}  // namespace sim
