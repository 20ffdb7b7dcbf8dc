/*
 * Decides whether a host text means the computer this process runs on, and gives the driver choice
 * and refusal texts that go with that decision. ThisComputer::Probe takes a snapshot of the host
 * name and interface addresses and adds a resolver; IsThisComputer checks a host against it,
 * numeric address first, then name, then lookup. Addresses are compared as text, so both sides
 * pass through CanonicalAddress before they meet. The snapshot does not refresh itself: a changed
 * network shows only after another Probe.
 */
#include "manager/data/server_place.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "common/format.h"
#include "common/text.h"
#include "sql/sql_dialect.h"

namespace {

// One spelling per address (IPv4-mapped IPv6 becomes IPv4, an IPv6 zone is dropped), so that
// addresses compare as text; empty when the text is no numeric address.
std::string CanonicalAddress(std::string text) {
    // "[::1]" becomes "::1", since inet_pton takes no brackets.
    if (text.size() > 1 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (size_t zone = text.find('%'); zone != std::string::npos) text.resize(zone);
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, out, sizeof out) ? out : "";
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
        return inet_ntop(AF_INET, &v4, out, sizeof out) ? out : "";
    }
    return inet_ntop(AF_INET6, &v6, out, sizeof out) ? out : "";
}

bool IsLoopback(const std::string& canonical) {
    in_addr v4{};
    if (inet_pton(AF_INET, canonical.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return canonical == "::1";
}

bool Contains(const std::vector<std::string>& list, const std::string& canonical) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& a) { return CanonicalAddress(a) == canonical; });
}

bool AddressIsHere(const std::string& canonical, const ThisComputer& here) {
    // Tested first so that an entry here wins even over a loopback address.
    if (Contains(here.otherComputers, canonical)) return false;
    return IsLoopback(canonical) || Contains(here.addresses, canonical);
}

std::string FirstLabel(const std::string& name) { return name.substr(0, name.find('.')); }

// The computer's name, also with or without its domain where one side is unqualified.
bool NamesThisComputer(const std::string& host, const std::string& computer) {
    // Otherwise a host like ".local" would match an unknown name, both having an empty first
    // label.
    if (computer.empty()) return false;
    if (EqualsNoCase1251(host, computer)) return true;
    const bool hostShort = host.find('.') == std::string::npos;
    const bool computerShort = computer.find('.') == std::string::npos;
    // "shop" matches "shop.north", but "shop.north" and "shop.south" are two computers: when both
    // sides are qualified, or neither is, only the full comparison above counts.
    if (hostShort == computerShort) return false;
    return EqualsNoCase1251(FirstLabel(host), FirstLabel(computer));
}

// The numeric text of an IPv4 or IPv6 socket address; empty for any other (or no) address.
std::string AddressText(const sockaddr* address) {
    if (!address) return {};
    const int family = address->sa_family;
    const void* where = nullptr;
    if (family == AF_INET) where = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    else if (family == AF_INET6) where = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    else return {};
    char text[INET6_ADDRSTRLEN] = {};
    return inet_ntop(family, where, text, sizeof text) ? text : "";
}

std::vector<std::string> ResolveName(const std::string& name) {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type, or getaddrinfo would repeat an address for each type it supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(Cp1251ToUtf8(name).c_str(), nullptr, &hints, &found) != 0) return out;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    for (addrinfo* a = found; a; a = a->ai_next)
        if (std::string text = AddressText(a->ai_addr); !text.empty()) out.push_back(std::move(text));
    return out;
}

}  // namespace

ThisComputer ThisComputer::Probe() {
    ThisComputer here;
    char name[256] = {};
    // The last byte stays zero, because gethostname need not terminate a name it had to cut. On
    // failure the name stays empty and NamesThisComputer matches nothing.
    if (gethostname(name, sizeof name - 1) == 0) here.name = TrimBlanks(name);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
        for (ifaddrs* i = list; i; i = i->ifa_next)
            if (std::string text = AddressText(i->ifa_addr); !text.empty()) here.addresses.push_back(std::move(text));
    }
    here.resolve = ResolveName;
    return here;
}

bool IsThisComputer(const std::string& host, const ThisComputer& here) {
    const std::string name = TrimBlanks(host);
    // No host at all names no other computer.
    if (name.empty() || EqualsNoCase1251(name, "localhost")) return true;
    if (std::string address = CanonicalAddress(name); !address.empty()) return AddressIsHere(address, here);
    if (NamesThisComputer(name, here.name)) return true;
    if (!here.resolve) return false;
    // Any other name is this computer only when every address it stands for is one of ours.
    std::vector<std::string> addresses = here.resolve(name);
    // all_of is true for an empty list, so without this test a name that does not resolve would
    // pass as this computer.
    if (addresses.empty()) return false;
    return std::all_of(addresses.begin(), addresses.end(), [&](const std::string& a) {
        std::string canonical = CanonicalAddress(a);
        return !canonical.empty() && AddressIsHere(canonical, here);
    });
}

std::string ChooseSqlDriver(const std::string& own, const std::string& serverDriver, bool serverHere) {
    // Trimming serves only the test for blank; the driver text itself is returned as it was given.
    if (!TrimBlanks(own).empty()) return own;
    if (serverHere && !TrimBlanks(serverDriver).empty()) return serverDriver;
    return kDefaultSqlDriver;
}

std::string RemoteEmbeddedRefusal(const std::string& host) {
    return "Сервер \"" + TrimBlanks(host) +
           "\" работает на другом компьютере со встроенной базой данных SQLite.\n"
           "Его базу данных можно редактировать только на том компьютере.";
}

std::string OtherServerHereRefusal(int port, int own) {
    // The arguments fill the two %d in order: 5002 and 5001 report a server on 5002 while this
    // computer's own runs on 5001.
    return Format("Сервер на порту %d - не сервер этого компьютера (тот работает на порту %d), "
                  "и у него встроенная база данных SQLite.\n"
                  "Базу данных другого сервера менеджер не открывает.",
                  port, own);
}

std::string DescribeDatabase(const SqlSettings& settings, SqlBackend backend, const char* gap) {
    return DatabasePlace(settings, backend, gap);
}
