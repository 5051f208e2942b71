#include "net/Socket.h"

#include "base/Config.h"
#include "base/Error.h"
#include "base/Log.h"
#include "net/ThreadStart.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>

S_Socket::S_Socket(const std::string& id_, const std::string& name_, const std::string& group)
    : wxSocketBase(),
      threadError(wxTHREAD_NO_ERROR),
      stopRequested(false),
      id(id_),
      serverBell(nullptr),
      removeOnExit(true),
      started(false)
{
    configPath = MakeConfigPath(name_, group);
    S_Socket::ReadConfig(configPath);
}

S_Socket::~S_Socket() = default;

bool S_Socket::Close()
{
    io.MarkClosed();
    std::lock_guard<std::recursive_mutex> hold(DispatchLock());
    return wxSocketBase::Close();
}

std::string S_Socket::MakeConfigPath(const std::string& name_, const std::string& group)
{
    return NormaliseConfigPath(name, name_, group, "Socket");
}

void S_Socket::ReadConfig(const std::string&) {}
void S_Socket::OnStart() {}
void S_Socket::OnLoop() {}

void S_Socket::AttachAccepted()
{
    io.Attach(IsOk() ? GetSocket() : -1);
    if (IsOk())
        SendWithoutDelay(GetSocket());
}

void S_Socket::Start()
{
    try {
        if (!IsOk())
            throw S_Error(ERR_ERROR, 0, "Creation of Socket (ID: " + id + ") failed, aborting...");
        // Set here, not on the new thread, so that a Stop right after Start holds.
        if (!GetThread()) {
            stopRequested = false;
            removeOnExit = true;
        }
        StartHelperThread(*this, threadError, true, ConnectionStackSize());
        started = true;
    } catch (S_Error& error) {
        // A thread that ran but ended at once will still ask to be removed.
        started = GetThread() && threadError == wxTHREAD_NO_ERROR;
        error.SetOrigin("Socket", id);
        error.Log();
    }
}

void S_Socket::Stop(bool removeOnExit_, bool wake)
{
    removeOnExit = removeOnExit_;
    stopRequested = true;
    if (wake)
        bell.Ring();
}

void S_Socket::Hangup()
{
    if (io.Fd() >= 0)
        shutdown(io.Fd(), SHUT_RDWR);  // the descriptor stays ours until the connection is destroyed
    Stop(true);
}

bool S_Socket::IsRunning() const
{
    return started && GetThread() && GetThread()->IsAlive();
}

void S_Socket::Join()
{
    if (started && GetThread())
        GetThread()->Wait();
}

const size_t S_Socket::outgoingLimit;

void S_Socket::Send(const char* data, size_t size)
{
    Enqueue(data, size, nullptr);
}

void S_Socket::Send(const std::shared_ptr<const std::string>& text)
{
    if (text)
        Enqueue(text->data(), text->size(), &text);
}

void S_Socket::Enqueue(const char* data, size_t size, const std::shared_ptr<const std::string>* shared)
{
    if (size == 0 || !io.IsConnected())
        return;
    // The bytes are copied only when some of them have to wait.
    const auto keep = [&] { return shared ? *shared : std::make_shared<const std::string>(data, size); };
    std::lock_guard<std::mutex> hold(outLock);
    if (outgoing.empty()) {
        const size_t written = io.Write(data, size);
        if (written == size)
            return;
        outgoing.push_back(Pending{keep(), written});
        queuedBytes += size - written;
        hasOutgoing = true;
        bell.Ring();
        return;
    }
    if (queuedBytes > outgoingLimit) {
        NoteDropped(size);
        return;
    }
    outgoing.push_back(Pending{keep(), 0});
    queuedBytes += size;
}

void S_Socket::NoteDropped(size_t size)
{
    if (droppedTexts == 0)
        LogStatus("Connection %s: more than %zu bytes wait to be written, dropping whole texts until it catches up",
                  id.c_str(), outgoingLimit);
    ++droppedTexts;
    droppedBytes += size;
}

void S_Socket::Deliver(const std::shared_ptr<const std::string>& text, Delivery kind)
{
    if (kind != DELIVER_OFFLINE)
        Send(text);
}

void S_Socket::DrainOutgoing()
{
    std::lock_guard<std::mutex> hold(outLock);
    while (!outgoing.empty()) {
        Pending& front = outgoing.front();
        const size_t left = front.text->size() - front.written;
        const size_t written = io.Write(front.text->data() + front.written, left);
        front.written += written;
        queuedBytes -= written;
        if (written < left)
            break;
        outgoing.pop_front();
    }
    if (!outgoing.empty() && io.IsConnected())
        return;
    if (droppedTexts > 0)
        LogStatus("Connection %s: caught up; %zu texts (%zu bytes) were dropped meanwhile", id.c_str(),
                  droppedTexts, droppedBytes);
    droppedTexts = droppedBytes = 0;
    hasOutgoing = !outgoing.empty();
}

bool S_Socket::WaitForInput(int ms)
{
    return WaitOn(ms, WAIT_INPUT);
}

void S_Socket::Pause(int ms)
{
    WaitOn(ms, WAIT_PAUSE);
}

bool S_Socket::WaitOn(int ms, WaitFor what)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        if (stopRequested)
            return false;
        if (what == WAIT_INPUT && !io.IsConnected())
            return true;
        const bool writing = hasOutgoing.load() && io.IsConnected();
        short events = what == WAIT_INPUT ? POLLIN : 0;
        if (writing)
            events |= POLLOUT;
        int wait = -1;
        if (ms >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = static_cast<int>(std::max<long long>(left, 0));
        }
        if (bell.Take())
            continue;  // a Stop or new output: look again
        pollfd fds[2] = {{events ? io.Fd() : -1, events, 0}, {serverBell ? serverBell->Fd() : -1, POLLIN, 0}};
        const int ready = bell.Poll(fds, 2, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        if (fds[1].revents)
            return false;  // the server is ending
        const short got = fds[0].revents;
        if (got & POLLOUT)
            DrainOutgoing();
        if (what == WAIT_INPUT && (got & (POLLIN | POLLHUP | POLLERR)) && io.CheckReadable())
            return true;
        if (what == WAIT_PAUSE && (got & (POLLHUP | POLLERR)))
            return false;
    }
}

wxThread::ExitCode S_Socket::Entry()
{
    ThreadLogTarget logTarget;
    bell.Attach();
    try {
        OnStart();
        while (IsConnected() && !stopRequested)
            OnLoop();
    } catch (S_Error& caught) {
        S_Error error(caught);
        Close();
        error.SetOrigin("Socket", name);
        error.Log();
    }
    bell.Detach();
    if (removeOnExit && requestRemove)
        requestRemove(id);
    return 0;
}
