#include "net/Socket.h"
#include "base/Mutex.h"

#include <atomic>

#include "base/Config.h"
#include "base/Error.h"
#include "base/Log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/epoll.h>
#include <sys/socket.h>

S_Socket::S_Socket(const std::string& id_, const std::string& name_, const std::string& group)
    : wxSocketBase(),
      stopRequested(false),
      id(id_),
      removeOnExit(true)
{
    configPath = MakeConfigPath(name_, group);
    S_Socket::ReadConfig(configPath);
}

S_Socket::~S_Socket() = default;

bool S_Socket::Close()
{
    io.MarkClosed();
    RecursiveMutexLock hold(DispatchLock());
    return wxSocketBase::Close();
}

std::string S_Socket::MakeConfigPath(const std::string& name_, const std::string& group)
{
    return NormaliseConfigPath(name, name_, group, "Socket");
}

void S_Socket::ReadConfig(const std::string&) {}
void S_Socket::OnStart() {}
void S_Socket::OnInput()
{
    io.Discard();  // a connection that takes no input: dropped, not left to wake the loop again
}
void S_Socket::OnDue() {}

void S_Socket::AttachAccepted()
{
    io.Attach(IsOk() ? GetSocket() : -1);
    if (IsOk())
        SendWithoutDelay(GetSocket());
}

void S_Socket::Start(IoLoop* loop_)
{
    try {
        if (!IsOk())
            throw S_Error(ERR_ERROR, 0, "Creation of Socket (ID: " + id + ") failed, aborting...");
        if (started)
            throw S_Error(ERR_WARNING, 0, "Cannot start a connection twice");
        // Set here, not on the loop's thread, so that a Stop right after Start holds.
        stopRequested = false;
        removeOnExit = true;
        {
            MutexLock hold(leftLock);
            served = true;
        }
        {
            BriefLock hold(inboxLock);
            inboxOpen = true;
        }
        if (!loop_ || !loop_->Add(*this, io.Fd())) {
            {
                BriefLock hold(inboxLock);
                inboxOpen = false;
            }
            MutexLock hold(leftLock);
            served = false;
            throw S_Error(ERR_THREAD, 0, "thread could not be started");
        }
        started = true;
    } catch (S_Error& error) {
        error.SetOrigin("Socket", id);
        error.Log();
    }
}

void S_Socket::Stop(bool removeOnExit_)
{
    removeOnExit = removeOnExit_;
    stopRequested = true;
    if (started)
        Loop()->Ring(*this);
}

void S_Socket::Hangup()
{
    if (io.Fd() >= 0)
        shutdown(io.Fd(), SHUT_RDWR);  // the descriptor stays ours until the connection is destroyed
    Stop(true);
}

bool S_Socket::IsRunning() const
{
    MutexLock hold(leftLock);
    return served;
}

void S_Socket::Join()
{
    if (!started)
        return;
    MutexLock hold(leftLock);
    leftChanged.wait(hold.Native(), [this]() REQUIRES(leftLock) { return done; });
}

void S_Socket::WatchInput(bool on)
{
    watchingInput = on;
}

void S_Socket::WakeAt(Clock::time_point when)
{
    Loop()->WakeAt(*this, when);
}

void S_Socket::NoWake()
{
    Loop()->NoWake(*this);
}

void S_Socket::LoopJoined()
{
    Run([this] { OnStart(); });
}

void S_Socket::LoopEvents(uint32_t events)
{
    if (events & EPOLLOUT)
        DrainOutgoing();
    if (!watchingInput && (events & (EPOLLHUP | EPOLLERR))) {
        // The peer is gone, but input is not being read: out of the epoll
        // set (it would report this again and again) until it is; then the
        // read finds the connection lost.
        Loop()->Unwatch(*this);
        hungUp = true;
        return;
    }
    // epoll reports input (or the end) only while it is there, and only this
    // loop reads: the hook's read finds it, or finds the connection lost.
    if (watchingInput && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        // Its loop's set may have it served elsewhere from now: the last act here.
        if (Run([this] { OnInput(); }) && watchingInput && !stopRequested)
            Loop()->MayHandOver(*this);
    } else {
        Run([] {});
    }
}

void S_Socket::LoopDue()
{
    Run([this] { OnDue(); });
}

void S_Socket::LoopRung()
{
    // A stop, or texts posted.
    Run([this] { TakeMail(); });
}

bool S_Socket::Post(std::shared_ptr<const std::string> text, Delivery kind)
{
    BriefLock hold(inboxLock);
    if (!inboxOpen)
        return false;
    inbox.push_back(Mail{std::move(text), {}, 0, kind, false});
    return ++inboxPosted == 1;
}

void S_Socket::AllowWriteAhead(bool on)
{
    BriefLock hold(inboxLock);
    aheadAllowed = on;
}

S_Socket::Ahead S_Socket::WriteAhead(const std::shared_ptr<const std::string>& text, Delivery kind)
{
    if (!text || text->empty() || kind == DELIVER_OFFLINE)
        return AHEAD_NOT;
    // The loop neither writes nor queues meanwhile, nor takes the inbox: the
    // text goes out after everything before it, and whatever is posted after
    // it is delivered after its bookkeeping. A loop that holds the write lock
    // is awake after all: the text is posted, not waited with.
    if (!io.WriteLock().try_lock())
        return AHEAD_NOT;
    MutexLock sending(io.WriteLock(), std::adopt_lock);
    BriefLock hold(inboxLock);
    if (!aheadAllowed || !inboxOpen || inboxPosted > 0 || !outgoing.empty() || !io.IsConnected())
        return AHEAD_NOT;
    // Its time taken and counted before the peer can see it, as the loop does.
    const auto at = Clock::now();
    const uint32_t stamp = WroteAhead(kind);
    const size_t written = io.WriteLocked(text->data(), text->size());
    inbox.push_back(Mail{nullptr, at, stamp, kind, true});
    aheadWaiting.store(true);
    if (written < text->size()) {
        outgoing.push_back(Pending{text, written});
        queuedBytes += text->size() - written;
        return AHEAD_RING;  // the loop writes the rest (or finds the connection gone)
    }
    // A loop that sleeps on is told at most so much.
    return inbox.size() < aheadToldMost ? AHEAD_WRITTEN : AHEAD_RING;
}

void S_Socket::TakeMail()
{
    // The loop's, kept: no allocation per pass, and none per connection. A
    // delivery never takes another connection's mail, and what one leaves
    // (a fault in it) is dropped, never handed to the next connection.
    static thread_local std::vector<Mail> delivering;
    struct Emptied {
        std::vector<Mail>& list;
        ~Emptied() { list.clear(); }
    } emptied{delivering};
    {
        BriefLock hold(inboxLock);
        delivering.swap(inbox);
        inboxPosted = 0;
        aheadWaiting.store(false);
    }
    for (const Mail& mail : delivering) {
        if (mail.written)
            DeliveredAhead(mail.kind, mail.stamp, mail.writtenAt);
        else
            Deliver(mail.text, mail.kind);
    }
}

template <class Hook>
bool S_Socket::Run(Hook hook)
{
    if (hasLeft)
        return false;
    std::unique_ptr<S_Error> failure;
    try {
        // A text written ahead is accounted for before the hook (an answer
        // the hook would otherwise still wait for) and after it (one written
        // while the hook stopped allowing it).
        if (aheadWaiting.load() && !stopRequested)
            TakeMail();
        if (!stopRequested && io.IsConnected())
            hook();
        if (aheadWaiting.load() && !stopRequested)
            TakeMail();
        if (!stopRequested && io.IsConnected() && !Rewatch())
            throw S_Error(ERR_SOCKET, 0, "");
    } catch (S_Error& caught) {
        failure.reset(new S_Error(caught));
        io.MarkClosed();
    }
    if (!stopRequested && io.IsConnected())
        return true;
    Leave(failure.get());
    return false;
}

bool S_Socket::Rewatch()
{
    if (hungUp && !watchingInput)
        return true;
    hungUp = false;
    uint32_t events = watchingInput ? EPOLLIN | EPOLLRDHUP : 0;
    if (!OutgoingEmpty())
        events |= EPOLLOUT;
    return Loop()->Watch(*this, events);
}

void S_Socket::Leave(S_Error* failure)
{
    hasLeft = true;
    Loop()->Remove(*this);
    {
        // Texts still posted are for a connection that is gone.
        BriefLock hold(inboxLock);
        inboxOpen = false;
        inbox.clear();
        inboxPosted = 0;
    }
    if (failure) {
        // Closed only now that the loop no longer watches the descriptor.
        Close();
        failure->SetOrigin("Socket", name);
        failure->Log();
    } else if (io.Fd() >= 0) {
        // What waits to be written goes first, as far as the socket takes it
        // (the answers a peer that stopped sending waited for).
        DrainOutgoing();
        // The peer sees the end now, and the loops do this side by side when
        // the server stops them all; the descriptor stays until the
        // connection is destroyed.
        shutdown(io.Fd(), SHUT_RDWR);
    }
    // The removal is asked for before the connection is marked as left: the
    // server, which may be destroyed as soon as its connections have left
    // (the loops run on), is still there for it; it waits in Join for the
    // mark if it takes the removal up first.
    if (removeOnExit.load() && requestRemove)
        requestRemove(id);
    MutexLock hold(leftLock);
    served = false;
    done = true;
    leftChanged.notify_all();
}

const size_t S_Socket::outgoingLimit;
const size_t S_Socket::aheadToldMost;

void S_Socket::Send(const char* data, size_t size)
{
    Enqueue(data, size, nullptr);
}

void S_Socket::Send(const std::shared_ptr<const std::string>& text)
{
    if (text)
        Enqueue(text->data(), text->size(), &text);
}

bool S_Socket::OutgoingEmpty()
{
    MutexLock hold(io.WriteLock());
    return outgoing.empty();
}

void S_Socket::Enqueue(const char* data, size_t size, const std::shared_ptr<const std::string>* shared)
{
    if (size == 0 || !io.IsConnected())
        return;
    if (IoLoop* const serving = Loop())
        serving->AssertInLoop("S_Socket::Send");
    MutexLock hold(io.WriteLock());
    // The bytes are copied only when some of them have to wait.
    const auto keep = [&] { return shared ? *shared : std::make_shared<const std::string>(data, size); };
    if (outgoing.empty()) {
        const size_t written = io.WriteLocked(data, size);
        if (written == size)
            return;
        // The loop watches for the socket to take the rest, after the hook.
        outgoing.push_back(Pending{keep(), written});
        queuedBytes += size - written;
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
    MutexLock hold(io.WriteLock());
    while (!outgoing.empty()) {
        Pending& front = outgoing.front();
        const size_t left = front.text->size() - front.written;
        const size_t written = io.WriteLocked(front.text->data() + front.written, left);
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
}

uint64_t S_Socket::NextSerial()
{
    static std::atomic<uint64_t> next{0};
    return ++next;
}
