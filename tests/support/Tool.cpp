/*
 * Runs a program as a child process whose output goes to a file, and lets a test wait for text in
 * that file or for the exit. The constructor forks and executes; WaitFor and Output read the file
 * afresh each time, so they also work after the child has ended. The destructor ends a child that
 * is still held and then checks its output for sanitizer reports.
 */
#include "tests/support/Tool.h"

#include "tests/support/Kestrel.h"
#include "protocol/Protocol.h"
#include "tests/support/Ports.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

Background::Background(const std::string& program, const std::vector<std::string>& args, const std::string& output,
                       const std::vector<std::pair<std::string, std::string>>& env)
    : path(output)
{
    const std::string file = program.find('/') == std::string::npos ? std::string(KESTREL_TOOLS_DIR) + "/" + program : program;
    ReleaseHeldPorts();  // the tool may listen on a port reserved for it
    pid = fork();
    if (pid == 0) {
        // O_TRUNC empties the file, so a second run with the same name replaces the first one's
        // output.
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        for (const auto& variable : env)
            setenv(variable.first.c_str(), variable.second.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(file.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // execv returns only on failure. _exit then leaves without running the test process's exit
        // handlers in the child.
        execv(file.c_str(), argv.data());
        _exit(127);
    }
}

Background::~Background()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    ExpectNoSanitizerReport(Output(), "the output of " + path);
}

bool Background::WaitFor(const std::string& text, int ms, size_t count) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (CountOf(ReadFile(path), text) < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        poll(nullptr, 0, 10);
    }
    return true;
}

int Background::Wait(int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        poll(nullptr, 0, 10);
    }
    // The child is reaped, so the destructor must not signal or wait for this number again. After
    // a time-out pid is kept, and the destructor ends the child.
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Background::Output() const { return ReadFile(path); }
