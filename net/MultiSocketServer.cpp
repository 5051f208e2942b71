#include "net/MultiSocketServer.h"
#include "base/Mutex.h"

#include "base/Error.h"
#include "base/Log.h"
#include "net/Socket.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <vector>

S_MultiSocketServer::S_MultiSocketServer(const wxIPV4address& address_, const std::string& name_,
                                         const std::string& group, wxSocketFlags flags, const std::string& allowed,
                                         IoLoops* given)
    : S_SocketServer(address_, name_, group, flags, allowed),
      loops(given ? *given : ownLoops),
      registered(0)
{
    configPath = MakeConfigPath(name_, group);
    S_MultiSocketServer::ReadConfig(configPath);
    // wx listens with a backlog of 5: too few when a whole shop's devices
    // reconnect at once (each refused one would retry only after a second).
    if (IsOk())
        listen(GetSocket(), SOMAXCONN);
    // Made here, with the listener: their descriptors are taken before the
    // first connection's. A failure to start them shows where each
    // connection is started.
    if (!given)
        ownLoops.Start(IoLoops::DefaultCount());
}

S_MultiSocketServer::~S_MultiSocketServer() = default;

bool S_MultiSocketServer::Close()
{
    return S_SocketServer::Close();
}

void S_MultiSocketServer::ReadConfig(const std::string& path)
{
    S_SocketServer::ReadConfig(path);
}

S_Socket* S_MultiSocketServer::CreateSocket()
{
    return new S_Socket("", "", "");
}

std::string S_MultiSocketServer::AddressPart(const std::string& id)
{
    return id.substr(0, id.rfind(':'));
}

size_t S_MultiSocketServer::ConnectedFrom(const std::string& peerAddress)
{
    ReaderLock hold(socketsLock);
    const auto entry = perAddress.find(peerAddress);
    return entry == perAddress.end() ? 0 : entry->second;
}

void S_MultiSocketServer::Forget(const std::string& id)
{
    const auto entry = perAddress.find(AddressPart(id));
    if (entry != perAddress.end() && --entry->second == 0)
        perAddress.erase(entry);
}

S_Socket* S_MultiSocketServer::AcceptSocket()
{
    S_Socket* connection = CreateSocket();
    if (!connection)
        throw S_Error(ERR_ERROR, 0, "Attempt to create a NULL socket");
    int acceptErrno = 0;
    {
        RecursiveMutexLock hold(DispatchLock());
        errno = 0;
        if (!AcceptWith(*connection, false))
            acceptErrno = errno;
    }
    // A removal waiting in the queue frees a descriptor: the back-off gives way to it.
    backedOff = false;
    if (acceptErrno && BackOffIfExhausted(acceptErrno, RemovalPending() ? 0 : 100, &mailBell)) {
        backedOff = true;
        DestroyConnection(connection);
        return nullptr;
    }
    if (!acceptErrno)
        NoteAcceptSucceeded();
    connection->AttachAccepted();
    std::string id;
    wxIPV4address peer;
    if (connection->IsOk() && connection->GetPeer(peer)) {
        const std::string peerAddress(peer.IPAddress().To8BitData());
        if (!Admits(peerAddress)) {
            DestroyConnection(connection);  // closed before a byte was sent
            return nullptr;
        }
        // The kernel gives the lowest free descriptor: one this high means
        // that only the reserve is left, which the database application, the
        // console and the metrics need more than one more device does.
        if (connection->GetSocket() >= descriptorCeiling) {
            Refuse(peerAddress, "only the descriptors kept for the other listeners are left");
            DestroyConnection(connection);
            return nullptr;
        }
        const size_t most = maxPerAddress.load();
        if (most > 0 && ConnectedFrom(peerAddress) >= most) {
            Refuse(peerAddress, std::to_string(most) + " connections from it already (MaxPerAddress)");
            DestroyConnection(connection);
            return nullptr;
        }
        id = peerAddress + ":" + std::to_string(peer.Service());
    }
    connection->SetId(id);
    connection->SetRemoveHook([this](const std::string& leaving) { RequestRemove(leaving); });
    return connection;
}

void S_MultiSocketServer::DestroyConnection(S_Socket* connection)
{
    RecursiveMutexLock hold(DispatchLock());
    connection->Destroy();
}

bool S_MultiSocketServer::Register(S_Socket* waiting)
{
    WriterLock hold(socketsLock);
    const std::string id = waiting->GetId();
    const auto holder = sockets.find(id);
    if (holder != sockets.end()) {
        // (Every registered connection is served by a loop: one that could
        // not start is never kept.) It ends and posts its removal; the
        // newcomer waits for that.
        holder->second->Stop(true);
        return false;
    }
    sockets[id] = waiting;
    ++perAddress[AddressPart(id)];
    ++registered;
    waiting->Start(loops.Next());
    if (!waiting->HasStarted()) {
        // No loop will ever serve it or ask for its removal: closed now,
        // its descriptor with it.
        LogStatus("socketserver %s (port %d): connection %s closed: its thread could not start", name.c_str(),
                  GetPort(), id.c_str());
        sockets.erase(id);
        Forget(id);
        --registered;
        DestroyConnection(waiting);
    }
    return true;
}

wxThread::ExitCode S_MultiSocketServer::Entry()
{
    ThreadLogTarget logTarget;
    {
        MutexLock hold(removalLock);
        removalsOpen = true;
    }
    serving = true;
    LogStatus("socketserver %s (port %d): server-thread started", name.c_str(), GetPort());
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(INT_MAX))
        descriptorCeiling = std::max(static_cast<int>(limit.rlim_cur) - reservedDescriptors, reservedDescriptors);
    S_Socket* waiting = nullptr;
    std::unique_ptr<S_Error> failure;
    try {
        while (!stopRequested && !quitRequested) {
            // Sleep until a connection is pending or a removal is asked for.
            mailBell.Clear();
            const bool mail = RemovalPending();
            if (!waiting) {
                const int refusalWait = RefusalWait(), tickWait = TickMs();
                const int wait = refusalWait < 0 ? tickWait : tickWait < 0 ? refusalWait : std::min(refusalWait, tickWait);
                const bool pending = WaitForConnection(GetSocket(), mail ? 0 : wait, &mailBell, &StopBell());
                LogRefusalSummary();
                Tick();
                if (pending)
                    AcceptWaiting(waiting);
            } else if (!mail) {
                WaitForBells(TickMs(), &mailBell, &StopBell());
                Tick();
            }
            if (waiting && Register(waiting))
                waiting = nullptr;
            for (std::string id; TakeRemoval(id);) {
                RemoveSocket(id);
                // A newcomer may have waited for just this removal.
                if (waiting && Register(waiting))
                    waiting = nullptr;
            }
        }
    } catch (S_Error& caught) {
        failure.reset(new S_Error(caught));
        Close();
    }
    // From here no removal is carried out and no text posted.
    serving = false;
    {
        MutexLock hold(removalLock);
        removalsOpen = false;
        removals.clear();
    }
    if (waiting)
        DestroyConnection(waiting);
    CloseAll();
    ownLoops.Stop();
    if (failure) {
        failure->SetOrigin("SocketServer", name);
        failure->Log();
    }
    LogStatus("socketserver %s: server-thread exited", name.c_str());
    return 0;
}

void S_MultiSocketServer::AcceptWaiting(S_Socket*& waiting)
{
    // Up to acceptsPerPass a pass, while more are pending: a whole shop's
    // devices connecting at once do not fill the listen queue meanwhile.
    for (int taken = 0; taken < acceptsPerPass && !stopRequested; ++taken) {
        waiting = AcceptSocket();
        if (!waiting && backedOff)
            return;
        if (waiting && !Register(waiting))
            return;  // it waits for the holder of its ID to be removed
        waiting = nullptr;
        if (!WaitForConnection(GetSocket(), 0, nullptr))
            return;
    }
}

void S_MultiSocketServer::RemoveSocket(const std::string& id)
{
    S_Socket* leaving = nullptr;
    {
        WriterLock hold(socketsLock);
        const auto entry = sockets.find(id);
        if (entry == sockets.end())
            return;
        leaving = entry->second;
        sockets.erase(entry);
        Forget(id);
        --registered;
    }
    // Out of the registry, nobody else reaches it: joined and destroyed
    // without the lock.
    leaving->Join();
    DestroyConnection(leaving);
}

bool S_MultiSocketServer::RequestRemove(const std::string& id)
{
    {
        MutexLock hold(removalLock);
        if (!removalsOpen)
            return false;
        removals.push_back(id);
    }
    mailBell.Ring();
    return true;
}

bool S_MultiSocketServer::RemovalPending()
{
    MutexLock hold(removalLock);
    return !removals.empty();
}

bool S_MultiSocketServer::TakeRemoval(std::string& id)
{
    MutexLock hold(removalLock);
    if (removals.empty())
        return false;
    id = std::move(removals.front());
    removals.pop_front();
    return true;
}

bool S_MultiSocketServer::SendToId(const std::string& id, const std::string& text, S_Socket::Delivery kind)
{
    return SendBatch({Outgoing{false, id, std::make_shared<const std::string>(text), kind}});
}

bool S_MultiSocketServer::SendToAll(const std::string& text)
{
    return SendBatch({Outgoing{true, std::string(), std::make_shared<const std::string>(text), S_Socket::DELIVER_TEXT}});
}

bool S_MultiSocketServer::SendBatch(const std::vector<Outgoing>& batch)
{
    if (!serving)
        return false;
    std::vector<std::pair<IoLoop*, std::vector<LoopMember*>>> ringing;
    // A lone text is written ahead to a sleeping loop's connection; a batch
    // is a busy writer's, whose time is better spent reading: the loops are
    // woken to write their own.
    const bool ahead = batch.size() <= aheadMost;
    ReaderLock hold(socketsLock);
    for (const Outgoing& outgoing : batch)
        PostLocked(outgoing, ahead, ringing);
    // Still under the lock: no connection rung is destroyed meanwhile.
    for (const auto& loop : ringing)
        loop.first->Ring(loop.second);
    return true;
}

void S_MultiSocketServer::PostLocked(const Outgoing& outgoing, bool ahead,
                                     std::vector<std::pair<IoLoop*, std::vector<LoopMember*>>>& ringing)
{
    const auto ring = [&](S_Socket* connection) {
        IoLoop* const loop = connection->Loop();
        auto place = std::find_if(ringing.begin(), ringing.end(), [&](const auto& entry) { return entry.first == loop; });
        if (place == ringing.end()) {
            ringing.emplace_back(loop, std::vector<LoopMember*>());
            place = ringing.end() - 1;
        }
        place->second.push_back(connection);
    };
    const auto post = [&](S_Socket* connection) {
        IoLoop* const loop = connection->Loop();
        // A text for one connection whose loop sleeps is written here rather
        // than waking that loop to write it (another loop's or thread's
        // wake-up per text saved).
        if (ahead && !outgoing.toAll && loop && loop->Sleeping() && !loop->OnLoopThread()) {
            const S_Socket::Ahead written = connection->WriteAhead(outgoing.text, outgoing.kind);
            if (written == S_Socket::AHEAD_RING)
                ring(connection);
            if (written != S_Socket::AHEAD_NOT)
                return;
        }
        if (connection->Post(outgoing.text, outgoing.kind) && loop)
            ring(connection);
    };
    if (outgoing.toAll) {
        for (const auto& entry : sockets)
            post(entry.second);
        return;
    }
    const auto entry = sockets.find(outgoing.id);
    if (entry != sockets.end() && (!outgoing.connection || entry->second->Serial() == outgoing.connection))
        post(entry->second);
}

void S_MultiSocketServer::CloseAll()
{
    std::vector<S_Socket*> closing;
    {
        WriterLock hold(socketsLock);
        for (const auto& entry : sockets)
            closing.push_back(entry.second);
        sockets.clear();
        perAddress.clear();
        registered = 0;
    }
    // Out of the registry, nobody else reaches them; joined without the lock
    // (a loop may be posting the database link's answers under it). Stopped
    // all first, then joined each: their loops end them side by side.
    for (S_Socket* connection : closing)
        connection->Stop(false);
    for (S_Socket* connection : closing) {
        connection->Join();
        DestroyConnection(connection);
    }
}
