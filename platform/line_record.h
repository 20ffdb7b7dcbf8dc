#pragma once
// The record a serial port keeps of its writes for a simulated line, off unless a test asks.
// A pseudo-terminal carries neither parity nor a baud rate, and devices that tell address from
// data by MARK and SPACE parity, or that follow the rate they are spoken to at, need the simulator
// to know each byte's settings as it was written, whatever the time it reads them. When
// RAVLEN_LINE_RECORDS names a folder, and the folder holds a regular file for the device the port
// opens (made by the simulator's side beforehand), the port appends one line per write to it,
// after the bytes: "<parity code> <bytes written> <baud rate> <written at>\n", the parity code as
// SerialSettings has it, the moment taken just before the write, in microseconds of the steady
// clock (shared by every process of the machine): a simulator that judges by the time between its
// own answer and the host's next bytes takes the time they were written, not the time it read
// them. Nothing is made or written otherwise, so a server without the variable,
// or a real device file, never writes one.
#include "platform/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

constexpr const char* kLineRecordsVariable = "RAVLEN_LINE_RECORDS";

// The record file of a device file in a folder: its path with '/' made '_'.
std::string LineRecordPath(const std::string& folder, const std::string& devicePath);

// The record file for the device, opened for appending when the variable is set and the file is
// a regular one already there; an invalid descriptor otherwise.
UniqueFd OpenLineRecord(const std::string& devicePath);

// One line for `count` bytes written under `parity` at `baudRate`, the write begun at
// `writtenAt` (microseconds of the steady clock; 0 leaves the field out: not known).
void WriteLineRecord(int fd, uint8_t parity, size_t count, uint32_t baudRate, int64_t writtenAt = 0);

// The steady clock now, in the record's microseconds.
int64_t LineRecordNow();

struct LineRecord {
    uint8_t parity = 0;
    size_t count = 0;
    uint32_t baudRate = 0;
    int64_t writtenAt = 0;   // 0: not recorded
};

// Takes the whole lines off the front of `text` into `out`; a line that is not a record is
// dropped. False when one was dropped.
bool ParseLineRecords(std::string& text, std::deque<LineRecord>& out);
