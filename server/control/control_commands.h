#pragma once
// The command table of the control protocol: one command line (without its CR) of one
// connection is matched by prefix, in table order, and carried out on the calling thread.
#include <string>

class CSServerSocket;

// Runs one command and sends its replies to the connection.
void RunControlCommand(CSServerSocket& server, int connection, const std::string& line);

// GET_V32CONFIG shows this in place of the SQL password; SET_V32CONFIG with it keeps the stored
// password.
extern const char* const kHiddenPassword;
