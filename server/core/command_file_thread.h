#pragma once
// The thread of the command-file exchange (command.dbf in CommandFilePath), started by the
// server start when DBFCommands is switched on.
#include <memory>

#include "server/core/watchdog.h"

// Starts the thread; none when it cannot be created.
std::unique_ptr<CBackgroundThread> StartCommandFileThread();
