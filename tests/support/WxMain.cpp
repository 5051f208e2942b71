// Test main for tests that use the program's pieces in this process: wxBase
// is started once, the log goes to a file the tests can read.
#include "tests/support/WxMain.h"

#include "base/Log.h"

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {
std::string logPath;
}

std::string TestLogPath()
{
    return logPath;
}

std::string TestLog()
{
    std::ifstream in(logPath, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    wxInitialize();
    wxSocketBase::Initialize();
    const char* root = std::getenv("KESTREL_TEST_ROOT");
    logPath = std::string(root && *root ? root : "/tmp") + "/inprocess-" + std::to_string(getpid()) + ".log";
    FILE* log = std::fopen(logPath.c_str(), "w");
    wxLog::SetActiveTarget(NewByteLogTarget(log));
    wxLog::SetRepetitionCounting(false);
    const int result = RUN_ALL_TESTS();
    wxUninitialize();
    std::fclose(log);
    std::remove(logPath.c_str());
    return result;
}
