// What the benchmarks read of a process under /proc.
#pragma once

#include <string>
#include <sys/types.h>

// The whole file, or empty.
std::string ReadFile(const std::string& path);
// CPU seconds used so far by process pid.
double CpuSeconds(pid_t pid);
// The number after field ("VmRSS:", "Threads:") in a status file, or -1.
long StatusField(const std::string& statusPath, const char* field);
// The same in /proc/PID/status.
long StatusField(pid_t pid, const char* field);
