/*
 * Checks how an S_Error turns its kind and code into a category, a message and a log level, how
 * Line() lays these out with the origin, and what Log() passes to wxWidgets. The logging tests put
 * a capturing target in place before they call Log(), then look at the lines it gathered. The
 * fatal kind ends the process, so that test runs it in a child process.
 */
#include "base/Error.h"

#include <gtest/gtest.h>
#include <wx/log.h>

#include <string>
#include <vector>

namespace {

// Collects the formatted lines logged while it is the active target.
class CaptureLog : public wxLog {
public:
    // SetActiveTarget returns the target it replaces; the destructor puts that one back, or
    // wxWidgets would keep a pointer to a dead stack object.
    CaptureLog() { previous = wxLog::SetActiveTarget(this); }
    ~CaptureLog() override { wxLog::SetActiveTarget(previous); }
    std::vector<std::pair<wxLogLevel, std::string>> lines;

protected:
    void DoLogTextAtLevel(wxLogLevel level, const wxString& text) override
    {
        lines.emplace_back(level, std::string(text.To8BitData()));
    }

private:
    wxLog* previous;
};

struct KindCase {
    int kind;
    int code;
    const char* category;
    const char* message;
    wxLogLevel level;
};

}  // namespace

TEST(ErrorTest, KindsAndCodesChooseCategoryMessageAndLevel)
{
    // Codes outside a kind's table, such as 7 or -1 for threads and 10 for sockets, give the
    // undefined text; an unlisted kind gives empty strings at error level.
    const KindCase cases[] = {
        {ERR_WARNING, 3, "Warning", "", wxLOG_Warning},
        {ERR_ERROR, 3, "", "", wxLOG_Error},
        {ERR_THREAD, 0, "ThreadError", "", wxLOG_Error},
        {ERR_THREAD, 1, "ThreadError", "No resources left to create a new thread", wxLOG_Error},
        {ERR_THREAD, 5, "ThreadError", "Unknown error", wxLOG_Error},
        {ERR_THREAD, 7, "ThreadError", "UNDEFINED ERROR!!", wxLOG_Error},
        {ERR_THREAD, -1, "ThreadError", "UNDEFINED ERROR!!", wxLOG_Error},
        {ERR_SOCKET, 0, "SocketError", "", wxLOG_Error},
        {ERR_SOCKET, 2, "SocketError", "Input/Output error.", wxLOG_Error},
        {ERR_SOCKET, 9, "SocketError", "Memory exhausted.", wxLOG_Error},
        {ERR_SOCKET, 10, "SocketError", "UNDEFINED ERROR!!", wxLOG_Error},
        {5, 2, "", "", wxLOG_Error},
        {-1, 2, "", "", wxLOG_Error},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " code " + std::to_string(c.code));
        S_Error error(c.kind, c.code, "text");
        EXPECT_EQ(error.GetCategory(), c.category);
        EXPECT_EQ(error.GetMessage(), c.message);
        CaptureLog capture;
        error.Log();
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0].first, c.level);
    }
}

TEST(ErrorTest, LineHasItsFixedShape)
{
    S_Error socket(ERR_SOCKET, 2, "");
    socket.SetOrigin("SocketServer", "DB_Server");
    EXPECT_EQ(socket.Line(), "in DB_Server (SocketServer): SocketError - Input/Output error. ");

    S_Error plain(ERR_ERROR, 0, "");
    plain.SetOrigin("Socket", "Socket");
    // Empty parts keep their separators: with no category, message or text, the colon, dash and
    // spaces still stand.
    EXPECT_EQ(plain.Line(), "in Socket (Socket):  -  ");

    CaptureLog capture;
    socket.Log();
    ASSERT_EQ(capture.lines.size(), 1u);
    const std::string& line = capture.lines[0].second;
    // Searched for, not compared whole, because the log puts its own prefix before the error's
    // line.
    EXPECT_NE(line.find(": Error: in DB_Server (SocketServer): SocketError - Input/Output error. "), std::string::npos)
        << line;
}

TEST(ErrorTest, PercentSignsFromOutsideArePrintedLiterally)
{
    // Used as a format string, this text would make %s and %n take arguments that were never
    // passed.
    S_Error error(ERR_ERROR, 0, "code %s%d%n from %x");
    error.SetOrigin("Socket", "name %s");
    CaptureLog capture;
    error.Log();
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_NE(capture.lines[0].second.find("in name %s (Socket):  -  code %s%d%n from %x"), std::string::npos);
}

TEST(ErrorTest, CopyKeepsEveryField)
{
    S_Error original(ERR_THREAD, 3, "why");
    original.SetOrigin("Socket", "10.0.0.1:5");
    const S_Error copy(original);
    EXPECT_EQ(copy.Line(), "in 10.0.0.1:5 (Socket): ThreadError - The thread isn't running why");
}

TEST(ErrorDeathTest, FatalErrorGoesToStandardErrorAndEndsAtOnce)
{
    // The threadsafe style runs the test binary afresh for the child, so it does not depend on
    // threads lost in a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    S_Error error(ERR_FATAL, 0, "Creation of Server-Socket (address:127.0.0.1) failed, aborting...");
    error.SetOrigin("SocketServer", "Control_Server");
    EXPECT_EXIT(error.Log(), ::testing::ExitedWithCode(1),
                "^Fatal Error: in Control_Server \\(SocketServer\\): Fatal Error -  Creation of Server-Socket "
                "\\(address:127\\.0\\.0\\.1\\) failed, aborting\\.\\.\\.\n$");
}
