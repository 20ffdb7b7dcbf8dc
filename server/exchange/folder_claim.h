#pragma once
// One server at a time carries out the rows of one ServerId in a command folder. Two servers
// left at the same ServerId on one folder (a copied configuration) would otherwise both take
// the rows, and the second would call the first one's running row interrupted while its work goes
// on, so that an outside program sends it again and it is done twice.
//
// The claim is the file "ravlen.<ServerId>.lock" in the folder: the server that carries out the
// rows holds a write lock on it (fcntl, whole file) and keeps its own record in it,
// "<ServerId> <host> <process id>". A server finds the rows another's when
//   - the lock is held: another process runs (on this computer, or on another one where the
//     folder's file system carries locks between computers);
//   - the record names another computer: where locks do not reach between computers (some
//     network shares), its server may run unseen, so it counts as running until it clears its
//     record at its stop, or a person removes the file;
//   - without locks at all on the folder's file system: the record names a process of this
//     computer that runs.
// A record that does not read as one, while the lock is free, tells no one: the rows wait, and
// the log says so, until a person removes the file.
// A record of this computer whose lock is free is that of a server that ended without its stop
// (a kill, a power cut): the rows are taken over. The claim is looked at again at each poll, so
// the rows are taken as soon as the other server is gone; a holder that finds its record replaced
// or its file removed (two computers that took it at once) gives the rows up.
#include <string>
#include <sys/types.h>

#include "platform/unique_fd.h"

class CFolderClaim {
public:
    CFolderClaim() = default;
    // Gives the claim up (Release).
    ~CFolderClaim();
    CFolderClaim(const CFolderClaim&) = delete;
    CFolderClaim& operator=(const CFolderClaim&) = delete;

    // Whether this process carries out the rows of serverId in folder (8-bit) now: the claim is
    // taken or kept. When another server has them, or the file cannot be used, the log says so
    // once.
    bool Hold(const std::string& folder, int serverId);
    // Clears this process's record and lets the lock go: the rows are free for another server.
    void Release();

    // The claim's file name in the folder.
    static std::string FileName(int serverId);

private:
    struct Record {
        bool known = false;
        bool unreadable = false;   // a record there that is not one (text: what it holds)
        std::string host;
        long pid = 0;
        std::string text;
    };
    static Record ReadRecord(int fd);
    bool StillOurs() const;
    std::string Path8() const;
    void Tell(const std::string& line);

    std::string m_folder;
    int m_serverId = 0;
    UniqueFd m_fd;   // open and locked while the claim is this process's
    dev_t m_device = 0;
    ino_t m_inode = 0;
    std::string m_told;   // the line last logged while the rows were not this server's
};
