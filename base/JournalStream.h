// Whether a descriptor is the systemd journal's stream: JOURNAL_STREAM names
// its device and inode ("DEV:INODE"), as systemd sets it for a service's
// standard output and error. Lines written there may start with their syslog
// priority ("<3>" and the like), which the journal takes off and keeps.
// Header only, on system headers alone: the tools use it too.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

inline bool IsJournalStream(int fd)
{
    const char* named = std::getenv("JOURNAL_STREAM");
    struct stat info {};
    unsigned long long device = 0, inode = 0;
    return named && std::sscanf(named, "%llu:%llu", &device, &inode) == 2 && fstat(fd, &info) == 0 &&
           static_cast<unsigned long long>(info.st_dev) == device && static_cast<unsigned long long>(info.st_ino) == inode;
}
