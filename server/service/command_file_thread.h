#pragma once
// The thread of the command-file exchange (command.dbf in CommandFilePath), started by the
// server start when DBFCommands is switched on and stopped, after the row in progress, by the
// stop and by each reload.
#include <memory>

#include "server/service/watchdog.h"

// The thread's body: about once a second (two pauses of 500 ms, the stop flag and the
// configuration checked before each) it makes sure command.dbf exists in CommandFilePath and
// carries out the next pending row of this server. Each row carried out is logged when the
// registry DWORD DBFCommandLog is 1 (read once at the thread's start).
void CommandFileThread(const CStopFlag& stop);

// Starts the thread; none when it cannot be created.
std::unique_ptr<CBackgroundThread> StartCommandFileThread();
