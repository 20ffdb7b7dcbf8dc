#pragma once
// Working files of the exports: an export is written beside its data file under a name of its
// own and renamed into place whole once every row is in. The name is
//     <table, at most 40 characters>~<host>~<process id>~<count>.part
// (OwnedName). It does not end in ".dbf", the one ending a table's file has ("<table>.dbf"), so no
// outside program that takes *.dbf reads a half-written export as a whole table, and no table name
// of a row can lead to it. A server killed in the middle of an export leaves its working file
// behind, and a later server on the same host removes the ones whose process no longer runs
// (SweepWorkingFiles). Working files of other hosts (a folder shared by the servers of several
// computers) are never touched: their process cannot be asked.
//
// The same goes for the temporaries a new table file is made under before it is linked into
// place (CDbfTable::Create: "<file name>~<host>~<process id>~<count>.new"), which a kill in that
// instant leaves behind too.
#include <string>
#include <sys/types.h>

// The working name of an export of table (8-bit) by process pid, its serial-th export.
std::string ExportWorkingName(const std::string& table, pid_t pid, unsigned serial);

// Removes from the folder (8-bit path) the working files and table temporaries of this host whose
// process no longer runs, and the working files of this process (none is written while the caller
// sweeps), each logged. Entries that are no regular file, or that follow another pattern, are
// left alone.
void SweepWorkingFiles(const std::string& folder);
