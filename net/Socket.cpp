#include "net/Socket.h"

#include "app/Config.h"
#include "app/Error.h"
#include "app/Log.h"
#include "net/MultiSocketServer.h"
#include "net/ThreadStart.h"

S_Socket::S_Socket(const std::string& id_, const std::string& name_, const std::string& group)
    : wxSocketBase(),
      threadError(wxTHREAD_NO_ERROR),
      stopRequested(false),
      id(id_),
      config(nullptr),
      server(nullptr),
      removeOnExit(true),
      started(false)
{
    configPath = MakeConfigPath(name_, group);
    config = GetConfigStore();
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
        StartHelperThread(*this, threadError, true);
        started = true;
    } catch (S_Error& error) {
        // A thread that ran but ended at once will still ask to be removed.
        started = GetThread() && threadError == wxTHREAD_NO_ERROR;
        error.SetOrigin("Socket", id);
        error.Log();
    }
}

void S_Socket::Stop(bool removeOnExit_)
{
    removeOnExit = removeOnExit_;
    stopRequested = true;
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

void S_Socket::Send(const std::string& text)
{
    if (!text.empty())
        io.Write(text);
}

bool S_Socket::WaitForInput(int ms)
{
    return io.WaitForRead(ms, server ? &server->ConnectionsBell() : nullptr);
}

wxThread::ExitCode S_Socket::Entry()
{
    ThreadLogTarget logTarget;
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
    if (removeOnExit && server)
        server->RequestRemove(id);
    return 0;
}
