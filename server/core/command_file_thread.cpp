#include "server/core/command_file_thread.h"

// The runner of command.dbf rows arrives with the exchange itself; until then the switch starts
// no thread.
std::unique_ptr<CBackgroundThread> StartCommandFileThread() { return nullptr; }
