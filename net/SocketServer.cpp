/*
 * Accepts TCP clients on a listening socket and serves them one at a time on the server's own
 * thread, while other threads may change who can connect, ask who is being served or stop the
 * loop. Entry polls for a connection, accepts it under DispatchLock, checks the peer against the
 * allow list, runs ServeConnection and then destroys the connection. The stop flags end the loops,
 * and the stop bell cuts their waits short. The served descriptor and peer are shared under
 * servedLock, the allow list under allowLock. Shutdown comes last, because it destroys the object.
 */
#include "net/SocketServer.h"
#include "base/Mutex.h"

#include <ctime>

#include "base/Config.h"
#include "base/Settings.h"
#include "base/Error.h"
#include "base/Log.h"
#include "net/KeepAlive.h"
#include "net/ThreadStart.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Why a listener on address cannot be made: the library does not say, so the
// same bind is tried once more on a socket of our own and its errno told.
std::string ListenFailure(const wxIPV4address& address, bool reuse)
{
    sockaddr_in where {};
    where.sin_family = AF_INET;
    where.sin_port = htons(address.Service());
    const wxCharBuffer host = address.IPAddress().To8BitData();
    if (inet_pton(AF_INET, host.data(), &where.sin_addr) != 1)
        return "not an IPv4 address";
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::strerror(errno);
    const int on = 1;
    // The trial bind uses the same reuse option as the server, or it could fail for a reason the
    // server never met, such as old connections on the port still in TIME_WAIT.
    if (reuse)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    std::string why = "the reason is not known (the address could be taken a moment later)";
    // The errno is turned into text before close, which may overwrite it. When both calls succeed,
    // the obstacle has gone meanwhile and the text above stands.
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd, 1) != 0)
        why = std::strerror(errno);
    close(fd);
    return why;
}

}  // namespace

S_SocketServer::S_SocketServer(const wxIPV4address& address_, const std::string& name_,
                               const std::string& group, wxSocketFlags flags, const std::string& allowed)
    : wxSocketServer(address_, flags),
      threadError(wxTHREAD_NO_ERROR),
      client(nullptr),
      stopRequested(false),
      quitRequested(false),
      port(0)
{
    // Releases the lock that the DispatchLockHeld base took before wxSocketServer was constructed.
    // The bases are built in that order, so the listening socket was created entirely under the
    // lock.
    DispatchLock().unlock();
    configPath = MakeConfigPath(name_, group);
    // A socket that failed to bind must not be asked for its address.
    if (IsOk())
        GetLocal(address);
    else
        address = address_;
    port = address.Service();
    std::string bad;
    if (!allow.Parse(allowed, bad)) {
        const std::string line = "'" + bad + "' in key \"allow\" of " + GroupLabel(configPath) +
                                 " is not an IPv4 address or block (like 10.0.0.0/8)";
        LogError("%s", line.c_str());
        // Throwing here means the destructor of this class does not run, but the bases and members
        // already built are destroyed, the listening socket among them.
        throw S_Error(ERR_FATAL, 0, line);
    }
    S_SocketServer::ReadConfig(configPath);
    stopRequested = quitRequested = false;
}

S_SocketServer::~S_SocketServer() = default;

bool S_SocketServer::Close()
{
    // The lock is recursive, so a thread that already holds it, as Shutdown does around Destroy,
    // can come through here without blocking itself.
    RecursiveMutexLock hold(DispatchLock());
    return wxSocketServer::Close();
}

void S_SocketServer::ReadConfig(const std::string&) {}

std::string S_SocketServer::MakeConfigPath(const std::string& name_, const std::string& group)
{
    return NormaliseConfigPath(name, name_, group, "SocketServer");
}

void S_SocketServer::Start()
{
    try {
        const std::string where = "Creation of Server-Socket (address:" +
                                  std::string(address.IPAddress().To8BitData()) + ") failed, aborting...";
        if (!IsOk()) {
            // The group, the address with its port and the system's reason,
            // in the log and on standard error, ahead of the fatal line.
            LogErrorEverywhere(GroupLabel(configPath) + " cannot listen on " +
                               std::string(address.IPAddress().To8BitData()) + ":" + std::to_string(port) + ": " +
                               ListenFailure(address, (GetFlags() & wxSOCKET_REUSEADDR) != 0));
            throw S_Error(ERR_FATAL, 0, where);
        }
        if (Error())
            throw S_Error(ERR_SOCKET, LastError(), where);
        // Reset here, not on the new thread, so that a stop asked right after Start holds.
        if (!GetThread())
            stopRequested = quitRequested = false;
        StartHelperThread(*this, threadError, false);
    } catch (S_Error& error) {
        error.SetOrigin("SocketServer", name);
        error.Log();
    }
}

void S_SocketServer::RequestQuit()
{
    // The flags are set before the bell rings, so a thread woken by it already sees them. The stop
    // bell is not needed: this runs on the server thread, which tests the flags itself once it is
    // back in its loop.
    stopRequested = true;
    quitRequested = true;
    quitBell.Ring();
}

void S_SocketServer::RequestStop()
{
    stopRequested = true;
    // Nothing clears this bell, so it stays readable, and a wait that begins after the ring ends
    // at once too.
    stopBell.Ring();
}

bool S_SocketServer::BackOffIfExhausted(int acceptErrno, int waitMs, const WakeBell* mail)
{
    if (acceptErrno != EMFILE && acceptErrno != ENFILE && acceptErrno != ENOBUFS && acceptErrno != ENOMEM)
        return false;
    // A limit that is hit again and again (peers leaving one by one while
    // others wait) is told at most once a minute.
    if (exhaustion.Happened(std::chrono::steady_clock::now()))
        LogStatus("socketserver %s (port %d): no descriptor left to accept a connection, waiting", name.c_str(),
                  port);
    // The connection that could not be accepted is still pending, so the next poll would return
    // immediately; without this pause the accept loop would spin.
    if (waitMs > 0)
        WaitForBells(waitMs, &stopBell, mail);
    return true;
}

bool S_SocketServer::SetAllow(const std::string& allowed, std::string& bad)
{
    // Parsed into a local list first: a bad text leaves the current list untouched, and allowLock
    // is held only for the assignment.
    AllowList list;
    if (!list.Parse(allowed, bad))
        return false;
    MutexLock hold(allowLock);
    allow = list;
    return true;
}

bool S_SocketServer::Allows(const std::string& peerAddress) const
{
    MutexLock hold(allowLock);
    return allow.Admits(peerAddress);
}

void S_SocketServer::CloseRefusedPeer()
{
    // servedLock is held through the shutdown call, so Entry cannot clear servedFd and destroy the
    // connection in between, which would leave the number free for another socket. Allows takes
    // allowLock inside it; keep that order wherever both are needed.
    MutexLock hold(servedLock);
    if (servedFd < 0 || Allows(servedPeer))
        return;
    LogStatus("Server '%s' (port %d): closing the connection from %s, which the new allow list refuses", name.c_str(),
              port, servedPeer.c_str());
    // The descriptor stays the server thread's until it destroys the connection.
    shutdown(servedFd, SHUT_RDWR);
}

bool S_SocketServer::Admits(const std::string& peerAddress)
{
    if (Allows(peerAddress))
        return true;
    Refuse(peerAddress, std::string());
    return false;
}

void S_SocketServer::Refuse(const std::string& peerAddress, const std::string& why)
{
    // Every refusal is counted, even when the refusal log decides that no line is due for it.
    ++refused;
    std::string summary;
    if (refusals.Note(peerAddress, std::chrono::steady_clock::now(), summary))
        LogStatus("Server '%s' (port %d): refused connection from %s%s", name.c_str(), port, peerAddress.c_str(),
                  why.empty() ? "" : (": " + why).c_str());
    if (!summary.empty())
        LogStatus("Server '%s' (port %d): %s", name.c_str(), port, summary.c_str());
}

int S_SocketServer::RefusalWait() const
{
    return refusals.MillisecondsToSummary(std::chrono::steady_clock::now());
}

void S_SocketServer::LogRefusalSummary()
{
    const std::string summary = refusals.Due(std::chrono::steady_clock::now());
    if (!summary.empty())
        LogStatus("Server '%s' (port %d): %s", name.c_str(), port, summary.c_str());
}

void S_SocketServer::NoteAcceptSucceeded()
{
    uint64_t failed = 0;
    if (exhaustion.Ended(failed))
        LogStatus("socketserver %s (port %d): accepting connections again (%llu accepts failed for want of a "
                  "descriptor)",
                  name.c_str(), port, static_cast<unsigned long long>(failed));
}

wxThread::ExitCode S_SocketServer::Entry()
{
    ThreadLogTarget logTarget;
    LogStatus("socketserver %s (port %d): server-thread started", name.c_str(), port);
    while (!stopRequested && !quitRequested) {
        // False means a time-out, when a refusal summary may be due, or the stop bell. Either way
        // the loop goes round and tests the flags again.
        const bool pending = WaitForConnection(GetSocket(), RefusalWait(), &stopBell);
        LogRefusalSummary();
        if (!pending)
            continue;
        {
            RecursiveMutexLock hold(DispatchLock());
            // Cleared so that an accept that fails without setting errno is not taken for
            // descriptor exhaustion because of an older value.
            errno = 0;
            client = Accept(false);
        }
        if (!client) {
            BackOffIfExhausted(errno);
            continue;
        }
        NoteAcceptSucceeded();
        SendWithoutDelay(client->GetSocket());
        // The settings are read once per accept, so a later SetKeepAlive leaves this connection as
        // it is; the returned limit is kept for the closing log line.
        const int silenceLimit =
            SetTcpKeepAlive(client->GetSocket(), keepAliveIdle.load(), keepAliveInterval.load(), keepAliveProbes.load());
        wxIPV4address peer;
        client->GetPeer(peer);
        const std::string peerAddress(peer.IPAddress().To8BitData());
        // A refused peer is dropped before PrepareToServe and Accepted, so Closed is not called
        // for it either.
        if (!Admits(peerAddress)) {
            RecursiveMutexLock hold(DispatchLock());
            client->Destroy();
            client = nullptr;
            continue;
        }
        // Whoever reads the line below finds the connection being served.
        PrepareToServe();
        LogStatus("Server '%s' (port %d): accepted connection from %s", name.c_str(), port, peerAddress.c_str());
        Accepted(peerAddress);
        // Works on the descriptor that client owns: SocketIo does not close it, client's Destroy
        // below does.
        SocketIo connection(client->GetSocket());
        {
            MutexLock hold(servedLock);
            servedFd = client->GetSocket();
            servedPeer = peerAddress;
            servedClient = peerAddress + ":" + std::to_string(peer.Service());
            servedSince = static_cast<int64_t>(time(nullptr));
        }
        try {
            ServeConnection(connection);
        } catch (S_Error& caught) {
            // One failed connection ends only itself: the next client is served.
            S_Error error(caught);
            // Keeps other threads that may still hold the connection from reading or writing once
            // serving has failed.
            connection.MarkClosed();
            error.SetOrigin("SocketServer", name);
            error.Log();
        }
        {
            MutexLock hold(servedLock);
            // Withdrawn before the connection is destroyed, so that CloseRefusedPeer cannot shut
            // down a descriptor number that has since been reused.
            servedFd = -1;
        }
        {
            RecursiveMutexLock hold(DispatchLock());
            client->Destroy();
            client = nullptr;
        }
        // Still valid after Destroy, as the flag is held in the SocketIo object and not read from
        // the socket.
        if (connection.EndedInSilence())
            LogStatus("Server '%s' (port %d): connection from %s closed: no answer from the peer for %d s", name.c_str(),
                      port, peerAddress.c_str(), silenceLimit);
        else
            LogStatus("Server '%s' (port %d): connection from %s closed", name.c_str(), port, peerAddress.c_str());
        Closed(peerAddress);
    }
    LogStatus("socketserver %s: server-thread exited", name.c_str());
    return 0;
}

bool S_SocketServer::ServedClient(std::string& who, int64_t& since) const
{
    // Address and time are copied under one lock, so they belong to the same client; with none
    // served, the arguments stay as they were.
    MutexLock hold(servedLock);
    if (servedFd < 0)
        return false;
    who = servedClient;
    since = servedSince;
    return true;
}

void S_SocketServer::SetKeepAlive(int idle, int interval, int probes)
{
    keepAliveIdle = idle;
    keepAliveInterval = interval;
    keepAliveProbes = probes;
}

void S_SocketServer::ServeConnection(SocketIo& connection)
{
    // The default service drops all input until the peer leaves or a stop is asked. When the peer
    // closes, WaitForRead marks the connection lost and returns true, Discard finds nothing to
    // read, and the loop ends.
    while (connection.IsConnected() && !stopRequested) {
        if (connection.WaitForRead(-1, &stopBell))
            connection.Discard();
    }
}

void S_SocketServer::Shutdown()
{
    RequestStop();
    // The thread is joined before DispatchLock is taken: it needs that lock to accept and to
    // destroy its client, so waiting while holding it could deadlock. A thread that failed to
    // start is not waited for.
    if (GetThread() && threadError == wxTHREAD_NO_ERROR)
        GetThread()->Wait();
    RecursiveMutexLock hold(DispatchLock());
    Destroy();
}
