#include "db/DBconnect.h"
#include "base/Mutex.h"

#include "base/Counters.h"
#include "base/Error.h"
#include "base/Log.h"
#include "base/Span.h"
#include "links/DeviceSide.h"

#include <algorithm>
#include <sys/epoll.h>
#include <ctime>

const size_t RK_DBconnect::maxMessageSize;
const size_t RK_DBconnect::requestQueueSize;

RK_DBconnect::RK_DBconnect(StateWord& state_, RK_Counters& counters_, DeviceSide* devices_,
                           const wxIPV4address& address_, const std::string& name_, const std::string& group,
                           wxSocketFlags flags, const DbLinkSettings& link, const TagSettings& tags,
                           const std::string& allowed, IoLoops* loops_)
    : S_SocketServer(address_, name_, group, flags, allowed),
      state(state_),
      counters(counters_),
      devices(devices_),
      loops(loops_ ? loops_ : &ownLoops),
      requestQueue(requestQueueSize),
      dbReplyTime(link.dbReplyTime),
      dbReceiveSize(link.dbReceiveSize),
      tagParser(tags),
      tagWatchStart(std::chrono::steady_clock::now()),
      lastArrival(tagWatchStart),
      waitingForTag(false),
      tagTimeout(link.tagTimeout),
      requestName(link.requestName)
{
    state = SERVER_CREATED;
    configPath = MakeConfigPath(name_, group);
    if (!loops_)
        ownLoops.Start(1);  // a failure shows when a connection is accepted
    if (dbReceiveSize < 1) {
        const int taken = SettingDefaultNumber("/DBServer/", "DbReceiveSize");
        LogStatus("%s: DbReceiveSize %d is below 1, using %d", name.c_str(), dbReceiveSize.load(), taken);
        dbReceiveSize = taken;
    }
}

void RK_DBconnect::SetLink(const DbLinkSettings& link)
{
    dbReplyTime = link.dbReplyTime;
    dbReceiveSize = link.dbReceiveSize < 1 ? SettingDefaultNumber("/DBServer/", "DbReceiveSize") : link.dbReceiveSize;
    tagTimeout = link.tagTimeout;
    requestName = link.requestName;
}

RK_DBconnect::~RK_DBconnect()
{
    state = SERVER_DESTROYED;
}

std::string RK_DBconnect::BuildRequest(const std::string& code, const std::string& id, const std::string& typeName,
                                       const std::string& deviceName)
{
    if (id.empty() && typeName.empty() && deviceName.empty())
        return code;
    std::string request = "<request";
    if (!id.empty())
        request += " id=" + id;
    if (!typeName.empty())
        request += " type=" + typeName;
    if (!deviceName.empty())
        request += " name=" + deviceName;
    return request + ">" + code + "</request>";
}

std::chrono::milliseconds RK_DBconnect::GetRequestWaitLimit() const
{
    return std::chrono::milliseconds(std::max(tagTimeout.load(), 100));
}

DatabaseLink::Offer RK_DBconnect::OfferRequest(const std::string& code, const std::string& id,
                                               const std::string& typeName, const std::string& deviceName,
                                               uint64_t connection)
{
    if (!IsConnected())
        return OFFER_CLOSED;
    // A request is written here, on the device's own loop and without waking
    // the link's loop, when nothing waits ahead of it and nobody else is
    // writing; otherwise it goes into the outbox, and the link's loop writes
    // what gathered there in one write.
    const auto post = [&] {
        if (!requestQueue.TryPost([&] { return MakeRequest(code, id, typeName, deviceName, connection); }))
            return OFFER_FULL;
        RingServed();
        return OFFER_QUEUED;
    };
    // So too in a turn of the device's loop that found several devices with
    // input: on the link's own loop its ring costs nothing and the turn's
    // requests go out together at its end; from another loop, in a busy
    // turn (the link's loop is awake then, most likely).
    if (const IoLoop* const here = IoLoop::Current()) {
        const size_t ready = here->TurnReady();
        if (ready >= (here == servedLoop.load(std::memory_order_relaxed) ? 2 : IoLoops::busyReady))
            return post();
    }
    if (!writeLock.try_lock())
        return post();
    MutexLock hold(writeLock, std::adopt_lock);
    if (writing && wire.empty() && requestQueue.Size() == 0) {
        Request request = MakeRequest(code, id, typeName, deviceName, connection);
        const size_t written = writing->Write(request.text);
        if (written == request.text.size()) {
            ++counters.requests;
        } else {
            // The rest when the socket takes it: the link's loop writes it
            // (and the requests queued behind it).
            request.written = written;
            wire.assign(request.text, written, std::string::npos);
            sending.push_back(std::move(request));
            RingServed();
        }
        // A request queued meanwhile (its device found this one writing)
        // goes out after it: its device is the current one.
        Request newest;
        if (requestQueue.Newest(newest))
            SetCurrentDeviceId(newest.id);
        return OFFER_QUEUED;
    }
    return post();  // (still holding writeLock, as the link's loop would)
}

RK_DBconnect::Request RK_DBconnect::MakeRequest(const std::string& code, const std::string& id,
                                                const std::string& typeName, const std::string& deviceName,
                                                uint64_t connection)
{
    SetCurrentDeviceId(id);
    const uint64_t number = ++requestNumber;
    if (connection)
        NoteOwed(id, number, connection);
    return Request{BuildRequest(code, id, typeName, requestName ? deviceName : std::string()), id, 0, connection,
                   number};
}

void RK_DBconnect::NoteOwed(const std::string& id, uint64_t number, uint64_t connection)
{
    const auto now = std::chrono::steady_clock::now();
    BriefLock hold(owedLock);
    OwedList& list = owed[id];
    // A gone connection's answers that have not come by now will not.
    while (!list.empty() && ((list.front().gone && now - list.front().at > goneOwedKept) || list.size() >= maxOwed))
        list.pop_front();
    list.push_back(Owed{number, connection, false, now});
}

bool RK_DBconnect::AnswerTarget(const std::string& id, uint64_t& connection)
{
    connection = 0;
    BriefLock hold(owedLock);
    const auto entry = owed.find(id);
    if (entry == owed.end() || entry->second.empty())
        return true;
    const Owed first = entry->second.front();
    entry->second.pop_front();
    connection = first.connection;
    return !first.gone;
}

void RK_DBconnect::ForgetOwed(const std::string& id, uint64_t number)
{
    BriefLock hold(owedLock);
    const auto entry = owed.find(id);
    if (entry == owed.end())
        return;
    OwedList& list = entry->second;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Owed& one) { return one.number == number; }),
               list.end());
}

bool RK_DBconnect::Withdrawn(const Request& request)
{
    if (!request.connection)
        return false;
    BriefLock hold(owedLock);
    const auto entry = owed.find(request.id);
    if (entry == owed.end())
        return false;
    OwedList& list = entry->second;
    const auto mine =
        std::find_if(list.begin(), list.end(), [&](const Owed& one) { return one.number == request.number; });
    if (mine == list.end() || !mine->gone)
        return false;
    list.erase(mine);
    return true;
}

void RK_DBconnect::ForgetOwedBefore(uint64_t number)
{
    BriefLock hold(owedLock);
    for (auto entry = owed.begin(); entry != owed.end();) {
        OwedList& list = entry->second;
        while (!list.empty() && list.front().number < number)
            list.pop_front();
        entry = list.empty() ? owed.erase(entry) : std::next(entry);
    }
}

void RK_DBconnect::Withdraw(uint64_t connection)
{
    if (!connection)
        return;
    {
        BriefLock hold(owedLock);
        for (auto entry = owed.begin(); entry != owed.end();) {
            for (Owed& one : entry->second)
                if (one.connection == connection)
                    one.gone = true;
            // The entries of devices with nothing owed go now, this one's among them.
            entry = entry->second.empty() ? owed.erase(entry) : std::next(entry);
        }
    }
    withdrawnUpTo.store(requestNumber.load());
}

std::string RK_DBconnect::GetCurrentDeviceId() const
{
    BriefLock hold(currentDeviceLock);
    return currentDeviceId;
}

void RK_DBconnect::SetCurrentDeviceId(const std::string& id)
{
    BriefLock hold(currentDeviceLock);
    currentDeviceId = id;
}

void RK_DBconnect::PrepareToServe()
{
    StartClean();
    state = SERVER_ACTIVE;
}

void RK_DBconnect::Accepted(const std::string& peerAddress)
{
    if (leftAt > 0)
        LogWarning("the database application at %s is back after %s", peerAddress.c_str(),
                   SpanText(static_cast<int64_t>(time(nullptr)) - leftAt).c_str());
    leftAt = 0;
}

void RK_DBconnect::Closed(const std::string& peerAddress)
{
    if (IsStopRequested())
        return;  // kestrel is stopping: nobody left
    leftAt = static_cast<int64_t>(time(nullptr));
    LogWarning("the database application at %s has gone; scans get the offline text", peerAddress.c_str());
}

void RK_DBconnect::ServeConnection(SocketIo& connection)
{
    {
        // From here a device whose request finds nothing waiting writes it itself.
        MutexLock hold(writeLock);
        writing = &connection;
    }
    Served member(*this, connection);
    {
        MutexLock hold(leftLock);
        left = false;
    }
    failure = nullptr;
    leftBell.Clear();
    IoLoop* const loop = loops->Next();
    if (!loop || !loop->Add(member, connection.Fd())) {
        state = SERVER_ENDED;
        EndConnection();
        throw S_Error(ERR_SOCKET, 0, "no I/O loop runs to serve the connection");
    }
    loop->SetCarrying(true);
    {
        MutexLock hold(memberLock);
        served = &member;
    }
    servedLoop = loop;
    // The loop serves it from here; this thread waits for it to leave, and
    // tells the loop of a stop.
    bool toldOfStop = false;
    while (!HasLeft()) {
        WaitForBells(-1, &leftBell, toldOfStop ? nullptr : &StopBell());
        if (stopRequested && !toldOfStop) {
            toldOfStop = true;
            RingServed();
        }
    }
    servedLoop = nullptr;
    {
        MutexLock hold(memberLock);
        served = nullptr;
    }
    loop->SetCarrying(false);
    state = SERVER_ENDED;
    EndConnection();
    if (failure)
        std::rethrow_exception(failure);
}

void RK_DBconnect::RingServed()
{
    MutexLock hold(memberLock);
    if (served && served->Loop())
        served->Loop()->Ring(*served);
}

void RK_DBconnect::Turn(Served& member, bool readable)
{
    SocketIo& connection = member.socket;
    try {
        if (stopRequested || !connection.IsConnected())
            return Leave(member);
        bool backlog = false;
        const bool wrote = WriteRequests(connection, backlog);
        if (readable) {
            // Reads of DbReceiveSize while they come full, up to 64 KiB a
            // turn (the loop's devices get their turn too); the texts of
            // each read go out together.
            const size_t size = static_cast<size_t>(dbReceiveSize.load());
            for (size_t taken = 0; taken < SocketIo::maxReadSize;) {
                const SocketIo::Outcome outcome = connection.Read(readBytes, size);
                if (outcome == SocketIo::IO_FAILED)
                    throw S_Error(ERR_SOCKET, connection.LastError(), "");
                if (outcome != SocketIo::IO_DATA)
                    break;
                receiveBuffer += readBytes;
                lastArrival = std::chrono::steady_clock::now();
                ProcessReceived();
                FlushDeliveries();
                taken += readBytes.size();
                if (readBytes.size() < size)
                    break;  // nothing more waits, most likely
            }
            if (!connection.IsConnected())
                return Leave(member);
        }
        if (waitingForTag && TagTimeoutPassed(connection))
            GiveUpMessage();
        if (!wrote)
            member.Loop()->Ring(member);  // the queue is looked at again next turn
        SetWake(member, backlog);
    } catch (...) {
        failure = std::current_exception();
        Leave(member);
    }
}

void RK_DBconnect::Leave(Served& member)
{
    member.Loop()->Remove(member);
    // The listener's thread looks under the lock, so it goes on (and may
    // end the connection and this server) only once the bell has been rung.
    MutexLock hold(leftLock);
    left = true;
    leftBell.Ring();
}

bool RK_DBconnect::HasLeft()
{
    MutexLock hold(leftLock);
    return left;
}

void RK_DBconnect::SetWake(Served& member, bool backlog)
{
    IoLoop& loop = *member.Loop();
    if (!loop.Watch(member, EPOLLIN))
        throw S_Error(ERR_SOCKET, 0, "the connection cannot be watched");
    // Requests the socket could not take: look again after dbReplyTime.
    if (backlog) {
        loop.WakeAt(member, LoopMember::Clock::now() + std::chrono::milliseconds(dbReplyTime.load()));
        return;
    }
    if (!waitingForTag) {
        loop.NoWake(member);  // input, a new request or a stop comes first
        return;
    }
    const auto due = std::min(GapDeadline(), TotalDeadline());
    const auto rest = std::max(due - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    loop.WakeAt(member, LoopMember::Clock::now() + rest + std::chrono::milliseconds(1));
}

void RK_DBconnect::StartClean()
{
    ++connectionNumber;
    connectedSince = static_cast<int64_t>(time(nullptr));
    goneSince = 0;
    receiveBuffer.clear();
    tagParser.Restart();
    waitingForTag = false;
    tailTarget.clear();
    // Requests that waited for this connection: the newest makes its device
    // current, as its queueing did; otherwise there is no current device.
    MutexLock hold(writeLock);
    Request newest;
    if (requestQueue.Newest(newest))
        SetCurrentDeviceId(newest.id);
    else
        SetCurrentDeviceId(sending.empty() ? std::string() : sending.back().id);
}

void RK_DBconnect::EndConnection()
{
    goneSince = static_cast<int64_t>(time(nullptr));
    connectedSince = 0;
    if (!receiveBuffer.empty()) {
        LogStatus("%s: connection ended inside a message; its %zu bytes are dropped", name.c_str(),
                  receiveBuffer.size());
        receiveBuffer.clear();
    }
    waitingForTag = false;
    tagParser.Restart();
    {
        MutexLock hold(writeLock);
        writing = nullptr;  // no device writes to this connection from here on
        if (!sending.empty() && sending.front().written > 0) {
            const Request& cut = sending.front();
            LogStatus("%s: connection ended inside the request of %s (%zu of %zu bytes written); it is dropped",
                      name.c_str(), cut.id.c_str(), cut.written, cut.text.size());
            if (!Withdrawn(cut))
                deliveries.push_back(RoutedText{false, cut.id, nullptr, RoutedText::OFFLINE, cut.connection});
            ForgetOwed(cut.id, cut.number);
            sending.pop_front();
        }
        // The requests not yet begun go whole to the next connection; the
        // answers to those written before will not come.
        wire.clear();
        for (const Request& request : sending)
            wire += request.text;
        Request oldest;
        ForgetOwedBefore(!sending.empty()            ? sending.front().number
                         : requestQueue.Oldest(oldest) ? oldest.number
                                                       : requestNumber.load() + 1);
    }
    FlushDeliveries();
}

bool RK_DBconnect::WriteRequests(SocketIo& connection, bool& backlog)
{
    // Never waits for a device's loop that is writing its own request.
    if (!writeLock.try_lock())
        return false;
    MutexLock hold(writeLock, std::adopt_lock);
    // Take what is queued while little waits to be written (so that a
    // database application that does not read holds back the queue, not memory).
    while (wire.size() < 65536) {
        const size_t before = sending.size();
        if (requestQueue.Take(sending, 64) == 0)
            break;
        // Those of connections that have gone are not sent at all.
        const uint64_t upTo = withdrawnUpTo.load();
        sending.erase(std::remove_if(sending.begin() + static_cast<std::ptrdiff_t>(before), sending.end(),
                                     [&](const Request& request) { return request.number <= upTo && Withdrawn(request); }),
                      sending.end());
        for (size_t i = before; i < sending.size(); ++i)
            wire += sending[i].text;
    }
    if (wire.empty())
        return true;
    // One write for all of it; what the socket cannot take now goes in a later pass.
    size_t written = connection.Write(wire);
    wire.erase(0, written);
    while (written > 0 && !sending.empty()) {
        Request& front = sending.front();
        const size_t part = std::min(written, front.text.size() - front.written);
        front.written += part;
        written -= part;
        if (front.written == front.text.size()) {
            sending.pop_front();
            ++counters.requests;
        }
    }
    // The socket took it all: what was left in the queue goes next turn.
    backlog = !wire.empty();
    return backlog || requestQueue.Size() == 0;
}

std::chrono::steady_clock::time_point RK_DBconnect::GapDeadline() const
{
    return lastArrival + std::chrono::milliseconds(tagTimeout.load());
}

std::chrono::steady_clock::time_point RK_DBconnect::TotalDeadline() const
{
    return tagWatchStart + 2 * std::chrono::milliseconds(tagTimeout.load());
}

bool RK_DBconnect::TagTimeoutPassed(SocketIo& connection) const
{
    const auto now = std::chrono::steady_clock::now();
    if (now > TotalDeadline() || receiveBuffer.size() > maxMessageSize)
        return true;
    // A gap counts only when nothing is waiting to be read: this thread may
    // have been slow itself (handing texts on), not the peer.
    return now > GapDeadline() && !connection.WaitForRead(0);
}

void RK_DBconnect::GiveUpMessage()
{
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              tagWatchStart);
    // A message whose opening tag names its device goes there, as it would
    // have whole, and so does the rest of it that is still to come (up to the
    // next tag start); one that names none goes to the current device. Either
    // way the current device stays as it was.
    const std::string named = tagParser.IsComplete() ? std::string() : tagParser.GetOption("id");
    // The abandoned text is what stands ahead of the next tag start, or all
    // of the buffer when none follows.
    tagParser.SetSkipTag(true);
    std::string abandoned;
    const bool found = tagParser.Parse(receiveBuffer);
    if (found)
        abandoned = tagParser.GetLeadingText();
    else
        abandoned.swap(receiveBuffer);
    const std::string id = named.empty() ? GetCurrentDeviceId() : named;
    LogStatus("%s: gave up an incomplete message of %zu bytes after %lld ms; %s", name.c_str(), abandoned.size(),
              static_cast<long long>(waited.count()),
              id.empty() ? "no current device, dropped" : ("its text goes to " + id).c_str());
    waitingForTag = false;
    ForwardText(abandoned, id);
    tailTarget = named;
    // The parse above may have found what follows: take it as usual.
    if (found && tagParser.IsComplete())
        DeliverMessage();
    if (!receiveBuffer.empty())
        ProcessReceived();
    FlushDeliveries();
}

void RK_DBconnect::DeliverMessage()
{
    // The message goes to the device it names, even if a device's request
    // makes another device current meanwhile.
    std::string target = tagParser.GetOption("id");
    if (!target.empty())
        SetCurrentDeviceId(target);
    else
        target = GetCurrentDeviceId();
    const std::string tag = tagParser.GetName();
    if (tag == "data") {
        ++counters.dataMessages;
        DeliverData(target);
    } else if (tag == "broadcast" || tag == "bc") {
        ++counters.broadcastMessages;
        DeliverBroadcast();
    }
}

void RK_DBconnect::ProcessReceived()
{
    // The message that waited before this call, if nothing ahead of it is
    // taken now, is the same one: its watch keeps running.
    const bool waitedBefore = waitingForTag;
    bool tookFront = false;
    waitingForTag = false;
    while (tagParser.Parse(receiveBuffer)) {
        const std::string leading = tagParser.GetLeadingText();
        ForwardText(leading, TextTarget());
        tailTarget.clear();  // a given-up message's rest ends at a tag start
        tookFront = tookFront || !leading.empty();
        if (!tagParser.IsComplete()) {
            waitingForTag = true;
            if (!waitedBefore || tookFront)
                tagWatchStart = lastArrival = std::chrono::steady_clock::now();
            break;
        }
        tookFront = true;
        DeliverMessage();
    }
    if (!receiveBuffer.empty() && !waitingForTag) {
        ForwardText(receiveBuffer, TextTarget());
        receiveBuffer.clear();
    }
}

std::string RK_DBconnect::TextTarget() const
{
    return tailTarget.empty() ? GetCurrentDeviceId() : tailTarget;
}

void RK_DBconnect::ForwardText(const std::string& text, const std::string& id)
{
    if (text.empty())
        return;
    ++counters.textMessages;
    uint64_t connection = 0;
    if (id.empty() || !AnswerTarget(id, connection))
        return;  // nobody to show it to
    deliveries.push_back(
        RoutedText{false, id, std::make_shared<const std::string>(text), RoutedText::ANSWER, connection});
}

void RK_DBconnect::DeliverData(const std::string& id)
{
    uint64_t connection = 0;
    if (!AnswerTarget(id, connection))
        return;  // the connection that asked has gone
    deliveries.push_back(RoutedText{false, id, std::make_shared<const std::string>(tagParser.GetBody()),
                                    RoutedText::ANSWER, connection});
}

void RK_DBconnect::DeliverBroadcast()
{
    deliveries.push_back(
        RoutedText{true, std::string(), std::make_shared<const std::string>(tagParser.GetBody()), RoutedText::TEXT});
}

void RK_DBconnect::FlushDeliveries()
{
    if (deliveries.empty())
        return;
    std::vector<RoutedText> batch;
    batch.swap(deliveries);
    if (devices)
        devices->DeliverBatch(std::move(batch));
}
