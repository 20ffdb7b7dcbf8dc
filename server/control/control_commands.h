#pragma once
// The command table of the control protocol: one command line (without its CR) of one
// connection is matched by prefix, in table order, and carried out on the calling thread.
#include <string>
#include <string_view>
#include <vector>

class CSServerSocket;

// Runs one command and sends its replies to the connection.
void RunControlCommand(CSServerSocket& server, int connection, const std::string& line);

// A line split into the name it matched in the table (with its ':' where it has one) and the
// text after that name; name is empty when no command matches.
struct ControlCommandLine {
    std::string_view name;
    std::string args;
};
ControlCommandLine ParseControlLine(const std::string& line);

// The pieces of a command's arguments between tabs. The eqId-and-flag commands skip empty
// pieces; the positional ones (receipt, cashier, configuration) keep them, so that an empty
// password stays in its place.
std::vector<std::string> SplitControlArgs(const std::string& text, bool skipEmpty);

// GET_V32CONFIG shows this in place of the SQL password; SET_V32CONFIG with it keeps the stored
// password.
extern const char* const kHiddenPassword;
