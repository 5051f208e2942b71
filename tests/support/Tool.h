// One of kestrel's operator tools (build/tools/...) run by a test in the
// background, its output going to a file.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#ifndef KESTREL_TOOLS_DIR
#error "KESTREL_TOOLS_DIR must name the folder of the tools under test"
#endif

class Background {
public:
    // program: a tool's name, or a path; env: variables set for it only.
    Background(const std::string& program, const std::vector<std::string>& args, const std::string& output,
               const std::vector<std::pair<std::string, std::string>>& env = {});
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Waits for text in the output (at least count times).
    bool WaitFor(const std::string& text, int ms = 10000, size_t count = 1) const;
    // Waits for the tool to end; its exit status, -1 on time-out.
    int Wait(int ms = 20000);
    std::string Output() const;
    pid_t Pid() const { return pid; }

private:
    pid_t pid = -1;
    std::string path;
};
