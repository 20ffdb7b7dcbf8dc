#pragma once
// The server list of "RavlManager.ini" (section "SERVERS"): lines "name = host[:port]". Names
// map to hosts (lower case), hosts to port texts, so two names of one host share the port of the
// later line. Texts are 8-bit (code page 1251) as in the file.
#include <map>
#include <string>
#include <vector>

struct CServerList {
    std::map<std::string, std::string> hosts;   // name -> host
    std::map<std::string, std::string> ports;   // host -> port text

    void Parse(const std::vector<std::string>& lines);
    // Host and port of a name; false when a look-up fails. The port is the text's leading
    // decimal digits (0 when there are none).
    bool Lookup(const std::string& name, std::string& host, int& port) const;
    // Why the entry of a name names no server (UTF-8 text for a box): no host, or a port that is
    // not a number from 1 to 65535. Empty when it names one.
    std::string Problem(const std::string& name) const;
};

inline constexpr const char* kServerListFile = "RavlManager.ini";
inline constexpr const char* kServerListSection = "SERVERS";
inline constexpr const char* kDefaultServerPort = "6666";
// The file's path: the user's configuration folder.
std::string ServerListPath();
