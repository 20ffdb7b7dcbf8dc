/*
 * Turns "name = host[:port]" lines into two maps and answers from them in two steps, name to host
 * and host to port text. Parse keeps the port text unchecked, Lookup reads what digits it can, and
 * Problem explains why an entry cannot be used. A true from Lookup therefore does not prove that
 * the host or port is usable.
 */
#include "manager/app/server_list.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"
#include "platform/paths.h"

namespace {
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}
}  // namespace

void CServerList::Parse(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = Trim(line.substr(0, eq));
        std::string rest = line.substr(eq + 1);
        // "Shop = SRV1:7000" stores Shop -> srv1 and srv1 -> 7000. Without a colon the whole rest
        // is the host and the port is the default text.
        size_t colon = rest.find(':');
        std::string host = Lower1251(Trim(rest.substr(0, colon)));
        std::string port = colon == std::string::npos ? kDefaultServerPort : Trim(rest.substr(colon + 1));
        hosts[name] = host;
        ports[host] = port;
    }
}

bool CServerList::Lookup(const std::string& name, std::string& host, int& port) const {
    auto h = hosts.find(name);
    if (h == hosts.end()) return false;
    auto p = ports.find(h->second);
    if (p == ports.end()) return false;
    host = h->second;
    port = 0;
    for (char c : p->second) {
        // The limit is tested before multiplying, so the result stays at or below 999999 and
        // cannot overflow. "70x" gives 70.
        if (!std::isdigit(static_cast<unsigned char>(c)) || port > 99999) break;
        port = port * 10 + (c - '0');
    }
    return true;
}

std::string CServerList::Problem(const std::string& name) const {
    auto h = hosts.find(name);
    if (h == hosts.end()) return {};
    const std::string entry = "В списке серверов у \"" + Cp1251ToUtf8(name) + "\" ";
    if (h->second.empty()) return entry + "не указан адрес сервера.";
    auto p = ports.find(h->second);
    const std::string port = p == ports.end() ? std::string() : p->second;
    // At most five digits pass, so the std::stoi calls below can neither throw nor overflow.
    const bool digits = !port.empty() && port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits && std::stoi(port) >= 1 && std::stoi(port) <= 65535) return {};
    return entry + "неверный порт \"" + Cp1251ToUtf8(port) + "\": нужен номер от 1 до 65535.";
}

std::string ServerListPath() { return RavlenUserConfigDir() + "/" + kServerListFile; }
