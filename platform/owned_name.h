#pragma once
// Names of files a process makes for itself in a folder that the servers of several computers may
// share (an exchange folder on a network share):
//     <stem>~<host>~<process id>~<count><ending>
// The host and the process id tell whose a file is, so that what a killed process left behind
// can be removed by a later one of the same computer, once that process no longer runs. Files of
// another computer are never anyone's here to remove: their process cannot be asked.
#include <string>
#include <string_view>
#include <sys/types.h>

// This computer's name as a file name takes it: letters, digits, '-' and '.'; '_' for the rest.
const std::string& HostNamePart();

// Whether a process of this computer runs (also one of another user).
bool ProcessRuns(pid_t pid);

std::string OwnedName(std::string_view stem, pid_t pid, unsigned count, std::string_view ending);

// The process id of a name OwnedName made on this computer with this ending; false for any other
// name (another computer's too).
bool OwnedByThisHost(std::string_view name, std::string_view ending, pid_t& pid);
