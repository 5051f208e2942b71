/*
 * Plays a device and a database application against the program over TCP. Each constructor
 * connects and then starts a thread whose Run loop receives bytes, sorts them into shared state
 * under a mutex, signals a condition variable and sends the answers. The Wait methods sleep on
 * that variable until their condition holds or time runs out. Close and Reset stop and join the
 * thread before they touch the connection it reads from.
 */
#include "tests/support/Sim.h"

#include <chrono>
#include <poll.h>
#include <sys/socket.h>

namespace {

// The condition is checked with lock held, first at once and then after each wake-up, so it may
// read the guarded strings but must not lock again. The result is the condition's value at the
// end, also on time-out.
template <class Condition>
bool WaitOn(std::mutex& lock, std::condition_variable& changed, int ms, Condition condition)
{
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::milliseconds(ms), condition);
}

}  // namespace

SimDevice::SimDevice(int port, const std::string& reply_, const std::string& from, int localPort) : reply(reply_)
{
    client.ConnectFrom(port, localPort, 3000, from);
    // Stored before the thread starts and not changed afterwards, so Id() can read it without the
    // lock.
    id = client.LocalId();
    thread = std::thread([this] { Run(); });
}

SimDevice::~SimDevice()
{
    stopping = true;
    if (thread.joinable())
        thread.join();
}

void SimDevice::SetReply(const std::string& reply_)
{
    std::lock_guard<std::mutex> hold(lock);
    reply = reply_;
}

void SimDevice::Run()
{
    std::string carry;
    while (!stopping && !closed) {
        // The 20 ms time-out bounds how long a silent connection delays the check of stopping, and
        // with it the join in Close, Reset and the destructor.
        pollfd p{client.Fd(), POLLIN, 0};
        if (client.Fd() < 0 || poll(&p, 1, 20) <= 0)
            continue;
        char buffer[65536];
        const ssize_t got = recv(client.Fd(), buffer, sizeof buffer, 0);
        if (got <= 0) {
            closed = true;
            changed.notify_all();
            break;
        }
        carry.append(buffer, static_cast<size_t>(got));
        std::string answer;
        {
            std::lock_guard<std::mutex> hold(lock);
            // Cuts each request out of the stream, and what stood before it goes to the display.
            // Two requests in one read with the reply VX310 are answered by a single send of
            // VX310VX310.
            for (std::string::size_type at; (at = carry.find("\x1b`")) != std::string::npos;) {
                display += carry.substr(0, at);
                carry.erase(0, at + 2);
                ++polls;
                if (answering && !reply.empty())
                    answer += reply;
            }
            // An ESC at the very end may be the start of a request.
            const bool held = !carry.empty() && carry.back() == '\x1b';
            // If "AB" and ESC arrive first and "`C" next, the ESC waits in carry, so the second
            // round sees a whole request: the display becomes "ABC" and polls goes up by one.
            display += carry.substr(0, carry.size() - (held ? 1 : 0));
            carry = held ? "\x1b" : "";
        }
        // Sent after the notification and outside the lock, so a test waiting in WaitForPolls may
        // go on before the answer has left.
        changed.notify_all();
        if (!answer.empty())
            client.Send(answer);
    }
}

bool SimDevice::WaitForDisplay(const std::string& text, int ms, size_t from)
{
    // The size check demands at least one byte past from, even for an empty text.
    return WaitOn(lock, changed, ms, [&] { return display.size() > from && display.find(text, from) != std::string::npos; });
}

bool SimDevice::WaitForDisplaySize(size_t n, int ms)
{
    return WaitOn(lock, changed, ms, [&] { return display.size() >= n; });
}

bool SimDevice::WaitForPolls(size_t n, int ms)
{
    return WaitOn(lock, changed, ms, [&] { return polls.load() >= n; });
}

bool SimDevice::WaitClosed(int ms)
{
    // Turns true when Run's recv meets the end of the stream or an error; this side's own Close
    // and Reset do not set the flag.
    return WaitOn(lock, changed, ms, [&] { return closed.load(); });
}

std::string SimDevice::Display()
{
    std::lock_guard<std::mutex> hold(lock);
    return display;
}

void SimDevice::Close()
{
    stopping = true;
    // After an earlier Close or Reset the thread is no longer joinable, so calling again, or
    // destroying the object later, does not join twice.
    if (thread.joinable())
        thread.join();
    client.Close();
}

void SimDevice::Reset()
{
    stopping = true;
    if (thread.joinable())
        thread.join();
    client.Reset();
}

SimDatabase::SimDatabase(int port)
{
    client.Connect(port);
    thread = std::thread([this] { Run(); });
}

SimDatabase::~SimDatabase()
{
    stopping = true;
    if (thread.joinable())
        thread.join();
}

void SimDatabase::AnswerWith(std::function<std::string(const Request&)> answer_)
{
    // Applies to requests parsed from now on; those already collected are not answered afterwards.
    std::lock_guard<std::mutex> hold(lock);
    answer = std::move(answer_);
}

void SimDatabase::Run()
{
    while (!stopping) {
        pollfd p{client.Fd(), POLLIN, 0};
        if (client.Fd() < 0 || poll(&p, 1, 20) <= 0)
            continue;
        char buffer[65536];
        const ssize_t got = recv(client.Fd(), buffer, sizeof buffer, 0);
        // Ends the thread without setting a flag, so a wait for something that has not arrived
        // then runs to its time-out.
        if (got <= 0)
            break;
        std::string replies;
        {
            std::lock_guard<std::mutex> hold(lock);
            received.append(buffer, static_cast<size_t>(got));
            // received keeps every byte for the tests, while unparsed is what TakeRequest works on
            // and carries over from one read to the next.
            unparsed.append(buffer, static_cast<size_t>(got));
            for (Request request; TakeRequest(unparsed, request);) {
                requests.push_back(request);
                // Runs with lock held, so the answer function must not call Requests(),
                // Received(), AnswerWith() or a Wait method of this object: the mutex is not
                // recursive.
                if (answer)
                    replies += DataFor(request.id, answer(request));
            }
        }
        changed.notify_all();
        if (!replies.empty())
            client.Send(replies);
    }
}

bool SimDatabase::WaitForRequests(size_t n, int ms)
{
    return WaitOn(lock, changed, ms, [&] { return requests.size() >= n; });
}

std::vector<SimDatabase::Request> SimDatabase::Requests()
{
    std::lock_guard<std::mutex> hold(lock);
    // Returns a copy, so the caller can go through it while the thread adds more.
    return requests;
}

std::string SimDatabase::Received()
{
    std::lock_guard<std::mutex> hold(lock);
    return received;
}

bool SimDatabase::WaitForReceived(const std::string& text, int ms)
{
    return WaitOn(lock, changed, ms, [&] { return received.find(text) != std::string::npos; });
}

void SimDatabase::Reset()
{
    stopping = true;
    if (thread.joinable())
        thread.join();
    client.Reset();
}

void SimDatabase::Close()
{
    stopping = true;
    if (thread.joinable())
        thread.join();
    client.Close();
}
