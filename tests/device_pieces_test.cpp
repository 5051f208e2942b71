// The device's pure pieces: the answer time-outs, the share of pending scans
// and its own answer at a line's start, as tables of times and bytes.
#include "device/AnswerDeadlines.h"
#include "device/Device.h"
#include "device/LineAnswers.h"
#include "device/LineBudget.h"
#include "device/ScanShare.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;
const Clock::time_point t0{};

}  // namespace

TEST(AnswerDeadlinesTest, EachRequestTimesOutOnceAndAnswersBelongToTheirConnection)
{
    // One step: what the loop does, and what it should see afterwards.
    enum Act { SENT, ANSWERED, CHECK };
    struct Step {
        Act act;
        int at;               // ms since t0 (SENT: the due time; CHECK: now)
        uint32_t connection;  // SENT: where it went; ANSWERED, CHECK: the current one
        size_t timedOut;      // CHECK: how many time out now
        int next;             // CHECK: ms to the next time-out from now; -1: none
        size_t kept;          // the requests still held
    } const steps[] = {
        {CHECK, 0, 1, 0, -1, 0},        // nothing waits
        {SENT, 300, 1, 0, 0, 1},
        {SENT, 500, 1, 0, 0, 2},
        {CHECK, 100, 1, 0, 201, 2},     // rounded up: woken after the due time, never before
        {CHECK, 300, 1, 1, 201, 2},     // the first times out...
        {CHECK, 400, 1, 0, 101, 2},     // ...once
        {ANSWERED, 0, 1, 0, 0, 1},      // its late answer is still its own
        {CHECK, 700, 1, 1, -1, 1},
        {SENT, 900, 1, 0, 0, 2},
        {ANSWERED, 0, 2, 0, 0, 0},      // a new connection: the old ones' requests get no answer now
        {SENT, 1000, 2, 0, 0, 1},
        {SENT, 1100, 3, 0, 0, 2},
        {CHECK, 2000, 3, 2, -1, 2},     // both time out...
        {CHECK, 2000, 3, 0, -1, 1},     // ...and the one of connection 2 is dropped, timed out
        {CHECK, 990, 3, 0, -1, 1},      // a clock that went back changes nothing
    };
    AnswerDeadlines deadlines;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        const Clock::time_point at = t0 + ms(step.at);
        if (step.act == SENT) {
            deadlines.Sent(at, step.connection);
        } else if (step.act == ANSWERED) {
            deadlines.Answered(step.connection);
        } else {
            EXPECT_EQ(deadlines.TakeTimedOut(at, step.connection), step.timedOut);
            EXPECT_EQ(deadlines.MillisecondsToNext(at), step.next);
        }
        EXPECT_EQ(deadlines.Size(), step.kept);
    }
}

TEST(AnswerDeadlinesTest, TimedOutRequestsAreKeptForTheirLateAnswersUpToABound)
{
    AnswerDeadlines deadlines;
    for (int i = 0; i < 200; ++i)
        deadlines.Sent(t0 + ms(i), 1);
    EXPECT_EQ(deadlines.TakeTimedOut(t0 + ms(1000), 1), 200u);
    EXPECT_EQ(deadlines.Size(), AnswerDeadlines::keptTimedOut);
    EXPECT_EQ(deadlines.TakeTimedOut(t0 + ms(2000), 1), 0u);
}

TEST(ScanShareTest, RequestsCountUntilAnsweredExpiredOrTheirConnectionIsGone)
{
    ScanShare share;
    EXPECT_EQ(share.Pending(t0, 1), 0u);
    share.Answered();  // an answer with nothing counted: nothing happens
    share.Sent(t0 + ms(100), 1);
    share.Sent(t0 + ms(200), 1);
    share.Sent(t0 + ms(300), 1);
    EXPECT_EQ(share.Pending(t0, 1), 3u);
    share.Answered();
    EXPECT_EQ(share.Pending(t0 + ms(50), 1), 2u);
    EXPECT_EQ(share.Pending(t0 + ms(200), 1), 1u);  // expired at its time exactly
    share.Sent(t0 + ms(900), 2);
    EXPECT_EQ(share.Pending(t0 + ms(250), 2), 1u);  // connection 1's went with it
    EXPECT_EQ(share.Pending(t0 + ms(900), 2), 0u);
}

TEST(LineAnswersTest, TheDevicesAnswerIsTakenOffTheLinesStartOnceOrMore)
{
    struct Case {
        const char* line;
        const char* answer;
        size_t answers;
    } const cases[] = {
        {"4006381333931", "VX310", 0},
        {"VX3104006381333931", "VX310", 5},
        {"VX310VX310VX3105012345678900", "VX310", 15},
        {"VX310", "VX310", 5},             // a line of the answer alone
        {"VX31", "VX310", 0},              // part of it is not it
        {"VX3104VX310", "VX310", 5},       // only at the start
        {"4006381333931", "", 0},          // no answer known (a terminal, not yet identified)
        {"", "VX310", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(AnswersAtStart(c.line, c.answer), c.answers);
    }
}

TEST(ClassifyReplyTest, TokensAreTestedInOrder)
{
    struct Case {
        const char* reply;
        int type;
    } const cases[] = {
        {"", DEVICE_NONE},
        {"VX310 fw 2", DEVICE_VX310},
        {"VX310 term", DEVICE_VX310},
        {"PRD term", DEVICE_RT8},
        {"SA0A", DEVICE_RT8},
        {"xprdx", DEVICE_RT8},
        {"RT8", DEVICE_RT8},
        {"vt100 term", DEVICE_TERMINAL},
        {"Terminal", DEVICE_UNKNOWN},
        {"vx310", DEVICE_UNKNOWN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RK_Device::ClassifyReply(c.reply), c.type) << c.reply;
    EXPECT_EQ(RK_Device::TypeName(DEVICE_TERMINAL), "TERMINAL");
    EXPECT_EQ(RK_Device::TypeName(7), "");
}

TEST(LineBudgetTest, EachAddressItsOwnMinuteTheRestCountedAndToldOnceItIsOver)
{
    LineBudget budget;
    const auto start = LineBudget::Clock::now();
    std::vector<std::string> told;
    size_t taken = 0;
    for (int i = 0; i < 100; ++i)
        taken += budget.Take("10.0.0.1", start + std::chrono::milliseconds(i), told);
    EXPECT_EQ(taken, LineBudget::perMinute);
    EXPECT_TRUE(budget.Take("10.0.0.2", start + std::chrono::seconds(2), told));  // its own budget
    EXPECT_TRUE(told.empty());
    // The minute is over: the count is told, and the address starts again.
    EXPECT_TRUE(budget.Take("10.0.0.1", start + std::chrono::seconds(61), told));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "70 lines of connections from 10.0.0.1 that never said their model, or left right after, were not logged in a minute");
    told.clear();
    EXPECT_TRUE(budget.Take("10.0.0.3", start + std::chrono::seconds(200), told));
    EXPECT_TRUE(told.empty());  // nothing was held back since
}
