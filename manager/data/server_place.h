#pragma once
// Where the chosen server runs, as the manager decides it. A server on this computer, whatever
// name or address the server list gives it, is run from this computer's settings store and its
// database is the one the server itself opens; a server on another computer sends its settings
// over the link, and its embedded (SQLite) database is a file on that computer that the manager
// must never stand in for with a file of its own.
//
// Texts are 8-bit (code page 1251), like the rest of the data layer.
#include <functional>
#include <string>
#include <vector>

#include "sql/sql_db_lib.h"

// What the manager knows of the computer it runs on.
struct ThisComputer {
    std::string name;                      // host name
    std::vector<std::string> addresses;    // numeric addresses of its interfaces
    // A name's numeric addresses; empty when it does not resolve.
    std::function<std::vector<std::string>(const std::string&)> resolve;
    // Addresses taken for another computer although they are this one's: lets a test put a
    // server "elsewhere" on a loopback port.
    std::vector<std::string> otherComputers;

    static ThisComputer Probe();
};

// True when host names this computer: empty, "localhost", a loopback address, the computer's
// name, one of its addresses, or a name that resolves to nothing but such addresses.
bool IsThisComputer(const std::string& host, const ThisComputer& here);

// The manager's driver: its own SQLDriver when set; else, for a server on this computer, the
// server's own SQLDriver, so that both open the same database; else the embedded default.
std::string ChooseSqlDriver(const std::string& own, const std::string& serverDriver, bool serverHere);

// The refusal of a server elsewhere whose database would be opened with the embedded driver.
std::string RemoteEmbeddedRefusal(const std::string& host);
// The same refusal for another server on this computer, at port (own: this computer's server's).
std::string OtherServerHereRefusal(int port, int own);

// Which database the settings name, for messages: backend and file, or backend, database and
// server, the file or the server after `gap` (a box's line break by default, IManagerUi::PlaceGap).
std::string DescribeDatabase(const SqlSettings& settings, SqlBackend backend, const char* gap = "\n");
