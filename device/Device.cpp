#include "device/Device.h"

#include "base/Counters.h"
#include "base/DisplayText.h"
#include "base/Error.h"
#include "base/Log.h"
#include "device/LineAnswers.h"
#include "links/DatabaseLink.h"

#include <algorithm>
#include <climits>
#include <ctime>

const size_t RK_Device::maxLineSize;

namespace {

// The sooner of two waits in milliseconds, where a negative one has no limit.
int Sooner(int a, int b)
{
    if (a < 0)
        return b;
    if (b < 0)
        return a;
    return std::min(a, b);
}

}  // namespace

const int RK_Device::shareExpiryMs;
const char RK_Device::identifyRequest[2] = {'\x1B', '`'};

namespace {

// The name of a device whose address has none (one for all of them).
const std::shared_ptr<const NamedDevice>& Unnamed()
{
    static const std::shared_ptr<const NamedDevice> none = std::make_shared<const NamedDevice>();
    return none;
}

}  // namespace

RK_Device::RK_Device(RK_Counters& counters_, DatabaseLink* database_, std::shared_ptr<const Rules> rules_,
                     const std::string& id_, const std::string& name_, const std::string& group)
    : S_Socket(id_, name_, group),
      counters(counters_),
      database(database_),
      deviceType(DEVICE_NONE),
      lastAliveTime(Clock::now()),
      rules(std::move(rules_)),
      named(Unnamed())
{
    configPath = MakeConfigPath(name_, group);
    deviceType = DEVICE_NONE;
}

RK_Device::~RK_Device()
{
    if (requested && database)
        database->Withdraw(Serial());
    // Only a device that was announced as connected has left; a connection
    // that never got that far (a failed accept) was never a device.
    if (announced && !quiet)
        LogStatus("Removed %s type: %s, ID: %s%s", "PC_Device", GetTypeName().c_str(), id.c_str(),
                  NameSuffix().c_str());
    // An identified device that left right away cost its address lines it
    // could make again at will.
    if (announced && !quiet && deviceType != DEVICE_NONE && lineBudget &&
        Clock::now() - announcedAt < LineBudget::shortStay) {
        std::vector<std::string> summaries;
        lineBudget->Take(AddressOf(id), Clock::now(), summaries);
        for (const std::string& summary : summaries)
            LogStatus("PC_Device: %s", summary.c_str());
    }
}

std::shared_ptr<const RK_Device::Rules> RK_Device::MakeRules(const DeviceSettings& settings)
{
    auto made = std::make_shared<Rules>();
    made->aliveTimeout = settings.aliveTimeout;
    made->startTime = settings.startTime;
    made->offlineText = WithEscapeBytes(settings.offlineText);
    made->answerTimeout = settings.answerTimeout;
    made->answerTimeoutText = WithEscapeBytes(settings.answerTimeoutText);
    made->maxPendingScans = settings.maxPendingScans;
    made->invalidCodeText = WithEscapeBytes(settings.invalidCodeText);
    // The tag protocol has no escape: a code holding a tag character would
    // end its request and could start another. The request itself is always
    // written with < and >, whatever characters the answers are read with,
    // so those two are refused as well as the configured ones.
    made->forbiddenInCode = "<>";
    for (const std::string* value : {&settings.tags.tagStart, &settings.tags.tagClose}) {
        const auto first = value->find_first_not_of(" \t\r\n\v\f");
        if (first != std::string::npos && made->forbiddenInCode.find((*value)[first]) == std::string::npos)
            made->forbiddenInCode += (*value)[first];
    }
    made->forbiddenInCode += '\0';
    made->names = settings.names;
    made->models = settings.models;
    made->groups = settings.groups;
    made->idleAfter = settings.idleAfter;
    made->idleEvery = std::max(settings.idleEvery, 1);
    made->idleMessages = settings.idleMessages;
    for (const IdleMessage& message : *settings.idleMessages)
        made->idleBytes.push_back(WithEscapeBytes(message.text));
    return made;
}

std::shared_ptr<const NamedDevice> RK_Device::NameIn(const Rules& current) const
{
    const auto entry = current.names->find(AddressOf(id));
    // The entry where it is, kept alive by the names it belongs to: no copy a device.
    return entry == current.names->end() ? Unnamed() : std::shared_ptr<const NamedDevice>(current.names, &entry->second);
}

void RK_Device::Retake(std::shared_ptr<const Rules> made)
{
    std::atomic_store(&rules, made);
    // (the ID is set at the accept, before a reload can reach the device)
    std::atomic_store(&named, NameIn(*made));
}

std::string RK_Device::GetTypeName() const
{
    const int type = deviceType.load();
    return type == DEVICE_CONFIGURED ? configuredModel : TypeName(type);
}

std::string RK_Device::AddressOf(const std::string& id)
{
    return id.substr(0, id.rfind(':'));
}

int RK_Device::Classify(const std::string& reply)
{
    const int type = ClassifyReply(reply);
    if (type != DEVICE_UNKNOWN)
        return type;
    const std::string model = ConfiguredModelOf(reply);
    if (model.empty())
        return type;
    configuredModel = model;
    return DEVICE_CONFIGURED;
}

std::string RK_Device::ConfiguredModelOf(const std::string& reply) const
{
    // The rules are held while their models are read: a reload may replace
    // them meanwhile, and the models with them.
    const std::shared_ptr<const Rules> current = CurrentRules();
    for (const ConfiguredModel& model : *current->models)
        for (const std::string& text : model.texts)
            if (reply.find(text) != std::string::npos)
                return model.name;
    return std::string();
}

std::string RK_Device::NameSuffix() const
{
    const std::string deviceName = DeviceName();
    return deviceName.empty() ? std::string() : ", name: " + deviceName;
}

std::string RK_Device::TypeName(int type)
{
    switch (type) {
    case DEVICE_NONE: return "NONE";
    case DEVICE_UNKNOWN: return "UNKNOWN";
    case DEVICE_VX310: return "VX310";
    case DEVICE_RT8: return "RT8";
    case DEVICE_TERMINAL: return "TERMINAL";
    default: return "";
    }
}

int RK_Device::ClassifyReply(const std::string& reply)
{
    const auto holds = [&](const char* token) { return reply.find(token) != std::string::npos; };
    if (reply.empty())
        return DEVICE_NONE;
    if (holds("VX310"))
        return DEVICE_VX310;
    if (holds("prd") || holds("PRD") || holds("SA0A") || holds("RT8"))
        return DEVICE_RT8;
    if (holds("term"))
        return DEVICE_TERMINAL;
    return DEVICE_UNKNOWN;
}

void RK_Device::OnStart()
{
    // The database link's loop writes an answer itself while this one sleeps
    // (the device's loop is not woken for it), until the device stops sending.
    AllowWriteAhead(true);
    attempt = 0;
    NextAttempt();
}

void RK_Device::NextAttempt()
{
    if (attempt < CurrentRules()->startTime && (deviceType == DEVICE_NONE || deviceType == DEVICE_UNKNOWN) &&
        IsConnected()) {
        Send(identifyRequest, sizeof identifyRequest);
        phase = PHASE_IDENTIFYING;
        WatchInput(true);
        WakeIn(1000);
        return;
    }
    RenewAlive();
    // After a request that had no answer in its second, that answer may still
    // come (a slow or lossy link), after the one that identified the device:
    // it is dropped like a poll's, not taken for the start of a code.
    if (attempt > 1 && deviceType != DEVICE_NONE && deviceType != DEVICE_UNKNOWN)
        OweReply(2000);
    std::atomic_store(&named, NameIn(*CurrentRules()));
    // A connection that never said its model costs its address's log
    // budget; one that did is not logged while that budget is spent (its
    // leaving soon costs the budget too, when it goes).
    if (deviceType == DEVICE_NONE && lineBudget) {
        std::vector<std::string> summaries;
        quiet = !lineBudget->Take(AddressOf(id), Clock::now(), summaries);
        for (const std::string& summary : summaries)
            LogStatus("PC_Device: %s", summary.c_str());
    } else if (lineBudget) {
        quiet = lineBudget->Spent(AddressOf(id), Clock::now());
    }
    announcedAt = Clock::now();
    if (!quiet)
        LogStatus("Connected %s type: %s, ID: %s%s", "PC_Device", GetTypeName().c_str(), id.c_str(),
                  NameSuffix().c_str());
    connectedAt = static_cast<int64_t>(time(nullptr));
    announced = true;
    NoteActivity();  // idle from its arrival on
    StartTurn();
    // Codes that came with the identification answers, in their order (a
    // device of no model kestrel knows has its codes not served).
    std::string held;
    held.swap(heldCodes);
    if (!held.empty() && KnownModel() && TakeLines(held, 0))
        StartTurn();
}

void RK_Device::TakeReply(const std::string& reply)
{
    deviceType = Classify(reply);
    if (KnownModel()) {
        // The line that names the model is the answer; whole lines around it
        // (and the start of one after it) are codes scanned as the ask went
        // out, served once the device is announced.
        std::string codes;
        SplitReply(reply, modelAnswer, codes);
        heldCodes += codes;
    } else if (reply.find_first_of("\r\n") != std::string::npos && heldCodes.size() + reply.size() <= maxLineSize) {
        // No model in it, but whole lines: a code scanned while the ask was
        // on its way, kept in case the next ask names a model.
        heldCodes += reply.substr(0, reply.find_last_of("\r\n") + 1);
    }
    ++attempt;
    NextAttempt();
}

void RK_Device::SplitReply(const std::string& reply, std::string& answer, std::string& codes) const
{
    IdentifyReply::Split(reply, [this](const std::string& text) { return NamesAModel(text); }, answer, codes);
}

bool RK_Device::AliveTimeoutPassed() const
{
    return Clock::now() - lastAliveTime > std::chrono::seconds(CurrentRules()->aliveTimeout);
}

int RK_Device::MillisecondsToNextPoll() const
{
    if (deviceType == DEVICE_NONE || deviceType == DEVICE_UNKNOWN)
        return 1;
    if (deviceType == DEVICE_TERMINAL)
        return -1;  // never polled: only input, output or a stop wakes it
    const auto due = lastAliveTime + std::chrono::seconds(CurrentRules()->aliveTimeout) + std::chrono::milliseconds(1);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

void RK_Device::StartTurn()
{
    // Waits for input, at most until the next alive poll, answer time-out or
    // idle text is due.
    const std::shared_ptr<const Rules> current = CurrentRules();
    int wait = MillisecondsToNextPoll();
    if (current->answerTimeout > 0)
        wait = Sooner(wait, awaiting.MillisecondsToNext(Clock::now()));
    wait = Sooner(wait, MillisecondsToIdle(*current));
    phase = PHASE_SERVING;
    WatchInput(true);
    if (wait < 0)
        NoWake();
    else
        WakeIn(wait);
}

void RK_Device::OnInput()
{
    switch (phase) {
    case PHASE_IDENTIFYING: {
        // The answer as it comes, over as many reads as it takes: it is
        // taken once it names a model or ends a line, or when its second is
        // over (a model that ends no line), never a piece of it alone.
        std::string piece;
        const SocketIo::Outcome read = IsConnected() ? io.Read(piece, 100) : SocketIo::IO_LOST;
        const bool whole = identifyReply.Add(piece, [this](const std::string& text) { return NamesAModel(text); });
        if (whole || (read != SocketIo::IO_DATA && read != SocketIo::IO_NOTHING))
            TakeReply(identifyReply.Take());
        else
            WatchInput(true);
        break;
    }
    case PHASE_SERVING:
        ReadCodes();
        break;
    case PHASE_POLLING:
        TakePollReply();
        break;
    case PHASE_PAUSED:
    case PHASE_OFFERING:
    case PHASE_ENDING:
        break;  // input is not watched meanwhile
    }
}

void RK_Device::OnDue()
{
    switch (phase) {
    case PHASE_IDENTIFYING: {
        // Its second is over: what came in it (nothing, or an answer that
        // ended no line) is the reply.
        TakeReply(identifyReply.Take());
        break;
    }
    case PHASE_SERVING:
        EndTurn();
        break;
    case PHASE_POLLING:
        if (!polledInput) {
            stopRequested = true;  // no answer to the poll within the second: the device is gone
            break;
        }
        // It sent something, but nothing that names its model: what came of
        // a line not yet ended was the poll's answer.
        pendingLine.Truncate(lineEndedInPoll ? 0 : lineAtPoll);
        pollReplyOwed = false;
        StartTurn();
        break;
    case PHASE_ENDING:
        // The answers it waited for had their time.
        if (CurrentRules()->answerTimeout > 0)
            CheckAnswers();
        io.MarkClosed();
        break;
    case PHASE_PAUSED:
        PollAnswered();
        break;
    case PHASE_OFFERING:
        if (!OfferCode(offered, *CurrentRules()))
            break;  // still full
        ResumeLines();
        break;
    }
}

RK_Device::Input RK_Device::ReadInput()
{
    const SocketIo::Outcome outcome = io.Read(readBuffer, 100, true);
    if (outcome == SocketIo::IO_FAILED)
        throw S_Error(ERR_SOCKET, io.LastError(), "");
    if (outcome == SocketIo::IO_ENDED) {
        EndOfInput();
        return INPUT_ENDED;
    }
    return outcome == SocketIo::IO_DATA ? INPUT_DATA : INPUT_NONE;
}

void RK_Device::ReadCodes()
{
    if (IsConnected()) {
        const Input input = ReadInput();
        if (input == INPUT_ENDED)
            return;
        if (input == INPUT_DATA) {
            if (!TakeLines(readBuffer, 0))
                return;  // a code waits for room in the outbox
            RenewAlive();
        }
    }
    EndTurn();
}

void RK_Device::ResumeLines()
{
    const std::string rest = std::move(unread);
    unread.clear();
    if (!TakeLines(rest, 0))
        return;
    RenewAlive();
    EndTurn();
}

void RK_Device::EndTurn()
{
    if (CurrentRules()->answerTimeout > 0)
        CheckAnswers();
    if (!IsConnected() || stopRequested)
        return;  // the connection ends
    ShowIdleIfDue();
    if (deviceType == DEVICE_TERMINAL ||
        (deviceType != DEVICE_NONE && deviceType != DEVICE_UNKNOWN && !AliveTimeoutPassed())) {
        StartTurn();
        return;
    }
    // Is it still there? A second for its answer.
    Send(identifyRequest, sizeof identifyRequest);
    phase = PHASE_POLLING;
    WatchInput(true);
    WakeIn(1000);
    // An identified device's answer names its model; codes it sends
    // meanwhile are codes (a scan that crosses the poll is not lost).
    if (deviceType != DEVICE_NONE && deviceType != DEVICE_UNKNOWN)
        OweReply(1000);
    else
        pollReplyOwed = false;
    polledInput = false;
}

void RK_Device::OweReply(int ms)
{
    pollReplyOwed = true;
    pollReplyUntil = Clock::now() + std::chrono::milliseconds(ms);
    lineAtPoll = pendingLine.Size();
    lineEndedInPoll = false;
}

bool RK_Device::PollReplyOwed() const
{
    return pollReplyOwed && Clock::now() < pollReplyUntil;
}

bool RK_Device::NamesAModel(const std::string& reply) const
{
    const int type = ClassifyReply(reply);
    if (type != DEVICE_NONE && type != DEVICE_UNKNOWN)
        return true;
    return !reply.empty() && !ConfiguredModelOf(reply).empty();
}

void RK_Device::EndOfInput()
{
    // A peer that shut its sending side down after its last code is still
    // waiting for the answers: served until they come or have had their time.
    if (unanswered <= 0) {
        io.MarkClosed();  // the connection ends, as for a peer that is gone
        return;
    }
    AllowWriteAhead(false);  // its last answers close it: its loop has to see them come
    inputEnded = true;
    phase = PHASE_ENDING;
    WatchInput(false);
    const int32_t answerTimeout = CurrentRules()->answerTimeout;
    WakeIn((answerTimeout > 0 ? answerTimeout : shareExpiryMs) + 1);
}

void RK_Device::TakePollReply()
{
    if (!IsConnected())
        return;  // the connection ends
    if (deviceType != DEVICE_NONE && deviceType != DEVICE_UNKNOWN) {
        // The answer, and any codes beside it: the codes are handled, the
        // answer alone dropped.
        if (ReadInput() != INPUT_DATA)
            return;
        polledInput = true;
        RenewAlive();
        if (!TakeLines(readBuffer, 0))
            return;  // a code waits for room in the outbox
        if (!pollReplyOwed)
            StartTurn();  // the answer came
        return;
    }
    std::string reply;
    io.Read(reply, 100);
    const int type = Classify(reply);
    if (type != DEVICE_NONE) {
        deviceType = type;
        if (KnownModel()) {
            std::string codes;  // (a poll's other lines are dropped with it, as ever)
            SplitReply(reply, modelAnswer, codes);
        }
        // An unknown model answers every second: said once per connection.
        if (deviceType != DEVICE_UNKNOWN || !toldUnknown)
            LogStatus("Reconnected %s type: %s, ID: %s%s", "PC_Device", GetTypeName().c_str(), id.c_str(),
                      NameSuffix().c_str());
        if (deviceType == DEVICE_UNKNOWN) {
            if (!toldUnknown)
                LogStatus("PC_Device %s: its answer names no model kestrel knows; it is asked again every "
                          "second and its codes are not served until one does (a model of its own goes in [Models])",
                          id.c_str());
            toldUnknown = true;
            Pause(1000);
            return;
        }
    } else {
        Pause(10);
        return;
    }
    PollAnswered();
}

void RK_Device::PollAnswered()
{
    io.Discard();
    RenewAlive();
    StartTurn();
}

void RK_Device::Pause(int ms)
{
    // Nothing is read meanwhile; output is still written.
    phase = PHASE_PAUSED;
    WatchInput(false);
    WakeIn(ms);
}

bool RK_Device::TakeLines(const std::string& bytes, size_t from)
{
    // Every complete line is handled now, in order; a line ends at CR or LF,
    // so a CR LF (or any run of them) ends one line.
    for (size_t at = from; at < bytes.size(); ++at) {
        const char c = bytes[at];
        if (c != '\r' && c != '\n') {
            if (!pendingLine.Add(c))
                TellOverlong();
            continue;
        }
        const bool whole = pendingLine.End(codeLine);
        // Answers at the start of the line are answers, not part of the code.
        const size_t answers = whole ? AnswersAtStart(codeLine, modelAnswer) : 0;
        if (PollReplyOwed()) {
            lineEndedInPoll = true;
            if (whole && (answers > 0 || NamesAModel(codeLine))) {
                pollReplyOwed = false;  // the poll's answer
                if (answers == 0)
                    continue;  // as a line of its own
            }
        }
        if (answers > 0)
            codeLine.erase(0, answers);
        if (!whole || codeLine.empty())
            continue;
        bool handled = true;
        if (codeLine.find_first_of(CurrentRules()->forbiddenInCode) != std::string::npos)
            RefuseCode();
        else
            handled = HandleCode(codeLine);
        codeLine.clear();
        if (!handled) {
            unread = bytes.substr(at + 1);
            return false;
        }
    }
    if (PollReplyOwed()) {
        // The poll's answer at the end of what came, no line end after it.
        const size_t since = lineEndedInPoll ? 0 : std::min(lineAtPoll, pendingLine.Size());
        if (NamesAModel(pendingLine.Text().substr(since))) {
            pendingLine.Truncate(since);
            pollReplyOwed = false;
        }
    }
    return true;
}

void RK_Device::TellOverlong()
{
    // Once per connection, however many lines are too long.
    if (!toldOverlong)
        LogStatus("PC_Device %s: a code line longer than %zu bytes is dropped", id.c_str(), maxLineSize);
    toldOverlong = true;
}

void RK_Device::RefuseCode()
{
    NoteActivity();
    ++scans;
    lastScanAt = static_cast<int64_t>(time(nullptr));
    ++counters.scans;
    ++counters.invalidCodes;
    // Once per connection, however many codes are refused.
    if (!toldInvalid)
        LogStatus("PC_Device %s: a code holding a tag character or a NUL byte is refused", id.c_str());
    toldInvalid = true;
    Send(CurrentRules()->invalidCodeText);
}

bool RK_Device::HandleCode(const std::string& code)
{
    NoteActivity();
    ++scans;
    lastScanAt = static_cast<int64_t>(time(nullptr));
    scanStarted = Clock::now().time_since_epoch().count();
    ++counters.scans;
    if (database && database->IsConnected()) {
        const std::shared_ptr<const Rules> current = CurrentRules();
        if (!WithinShare(*current))
            return true;
        offerUntil = Clock::now() + database->RequestWaitLimit();
        return OfferCode(code, *current);
    }
    ShowOffline();
    return true;
}

bool RK_Device::OfferCode(const std::string& code, const Rules& current)
{
    DatabaseLink* const db = database;
    const DatabaseLink::Offer outcome = db->OfferRequest(code, id, GetTypeName(), DeviceName(), Serial());
    if (outcome == DatabaseLink::OFFER_QUEUED) {
        ++unanswered;
        requested = true;
        const auto now = Clock::now();
        const int32_t answerTimeout = current.answerTimeout;
        if (answerTimeout > 0)
            awaiting.Sent(now + std::chrono::milliseconds(answerTimeout), db->GetConnectionNumber());
        if (current.maxPendingScans > 0)
            share.Sent(now + std::chrono::milliseconds(answerTimeout > 0 ? answerTimeout : shareExpiryMs),
                       db->GetConnectionNumber());
        return true;
    }
    const auto now = Clock::now();
    if (outcome == DatabaseLink::OFFER_FULL && now < offerUntil) {
        // The outbox is full: offered again every 20 ms until the limit,
        // reading nothing more meanwhile.
        if (&code != &offered)
            offered = code;
        phase = PHASE_OFFERING;
        WatchInput(false);
        WakeAt(std::min(now + std::chrono::milliseconds(20), offerUntil));
        return false;
    }
    ShowOffline();
    return true;
}

bool RK_Device::WithinShare(const Rules& rulesNow)
{
    const int32_t maxPendingScans = rulesNow.maxPendingScans;
    if (maxPendingScans <= 0)
        return true;
    const size_t pending = share.Pending(Clock::now(), DatabaseConnection());
    if (pending < static_cast<size_t>(maxPendingScans)) {
        uint64_t dropped = 0;
        if (overShare.Ended(dropped))
            LogStatus("PC_Device %s: answered again; %llu codes were dropped while %d scans waited", id.c_str(),
                      static_cast<unsigned long long>(dropped), maxPendingScans);
        return true;
    }
    // A device that keeps flooding goes over its share at every answer: told
    // at most once a minute, the codes dropped meanwhile counted.
    if (overShare.Happened(Clock::now()))
        LogStatus("PC_Device %s: %d scans wait for answers; its further codes are dropped until one comes", id.c_str(),
                  maxPendingScans);
    ++counters.droppedScans;
    return false;
}

void RK_Device::ShowOffline()
{
    ++counters.offline;
    NoteFirstText();
    Send(CurrentRules()->offlineText);
}

void RK_Device::NoteFirstText()
{
    const int64_t scanned = scanStarted.exchange(0);
    if (scanned != 0)
        counters.answerTimes.Observe(
            std::chrono::nanoseconds(Clock::now().time_since_epoch().count() - scanned));
}

void RK_Device::Deliver(const std::shared_ptr<const std::string>& text, Delivery kind)
{
    Loop()->AssertInLoop("RK_Device::Deliver");
    if (kind == DELIVER_OFFLINE) {
        NoteActivity();
        share.Answered();  // the offline text for a request that was cut
        ShowOffline();
        AnsweredOne();
        return;
    }
    // As for a text written ahead, the loop writing it; the device is not
    // idle from before the text is on its way (a test that sees it may move
    // the clock at once).
    const auto at = Clock::now();
    const uint32_t connection = WroteAhead(kind);
    Send(text);
    DeliveredAhead(kind, connection, at);
}

uint32_t RK_Device::WroteAhead(Delivery kind)
{
    if (kind == DELIVER_ANSWER) {
        ++counters.answered;
        NoteFirstText();
    }
    return DatabaseConnection();  // the connection the answer came on, for its time-out's record
}

void RK_Device::DeliveredAhead(Delivery kind, uint32_t connection, Clock::time_point writtenAt)
{
    Loop()->AssertInLoop("RK_Device::DeliveredAhead");
    NoteActivity(writtenAt);  // an answer, a send or a broadcast: what it shows is not replaced within [Idle] After
    if (kind != DELIVER_ANSWER)
        return;
    share.Answered();
    if (CurrentRules()->answerTimeout > 0)
        awaiting.Answered(connection);
    AnsweredOne();
}

void RK_Device::AnsweredOne()
{
    const int32_t left = unanswered;
    if (unanswered > 0)
        --unanswered;
    // A peer that sends no more is closed once its last answer is on its way.
    if (inputEnded && left <= 1)
        Stop(true);
}

uint32_t RK_Device::DatabaseConnection() const
{
    return database ? database->GetConnectionNumber() : 0;
}

void RK_Device::CheckAnswers()
{
    for (size_t due = awaiting.TakeTimedOut(Clock::now(), DatabaseConnection()); due > 0; --due) {
        ++counters.answerTimeouts;
        Send(CurrentRules()->answerTimeoutText);
    }
}

bool RK_Device::KnownModel() const
{
    const int type = deviceType;
    return type != DEVICE_NONE && type != DEVICE_UNKNOWN;
}

bool RK_Device::Identified() const
{
    // (A connection that never said a model it knows gets no texts of the shop's own.)
    return announced && KnownModel();
}

void RK_Device::NoteActivity(Clock::time_point when)
{
    lastActivity = when;
    idleShown = false;
    idleNext = 0;
}

bool RK_Device::IdleDue(const Rules& current, Clock::time_point& due) const
{
    if (current.idleAfter <= 0 || current.idleMessages->empty() || !Identified())
        return false;
    due = idleShown ? idleShownAt + std::chrono::seconds(current.idleEvery)
                    : lastActivity + std::chrono::seconds(current.idleAfter);
    return true;
}

int RK_Device::MillisecondsToIdle(const Rules& current) const
{
    Clock::time_point due;
    if (!IdleDue(current, due))
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, INT_MAX));
}

bool RK_Device::IdleApplies(const IdleMessage& message, const Rules& current, time_t now) const
{
    if (!message.everyDevice) {
        const std::string own = DeviceName();
        if (own.empty())
            return false;
        const bool member = std::any_of(message.groups.begin(), message.groups.end(), [&](const std::string& group) {
            const auto entry = current.groups->find(group);
            return entry != current.groups->end() &&
                   std::find(entry->second.begin(), entry->second.end(), own) != entry->second.end();
        });
        if (!member)
            return false;
    }
    return message.when.OpenAt(now);
}

void RK_Device::ShowIdleIfDue()
{
    const std::shared_ptr<const Rules> current = CurrentRules();
    const auto& messages = *current->idleMessages;
    const auto now = Clock::now();
    Clock::time_point due;
    if (!IdleDue(*current, due) || now < due)
        return;
    idleShown = true;
    idleShownAt = now;
    const time_t wall = time(nullptr);
    for (size_t tried = 0; tried < messages.size(); ++tried) {
        const size_t at = (idleNext + tried) % messages.size();
        if (!IdleApplies(messages[at], *current, wall))
            continue;
        idleNext = at + 1;
        Send(current->idleBytes[at]);
        // A message not shown anywhere for a while (or since a reload) starts
        // a run of its own: said once, not at every device.
        const auto unseen = 2 * std::chrono::seconds(current->idleAfter + current->idleEvery);
        if (counters.idleTexts.Shown(messages[at].name, now, unseen))
            LogStatus("Idle text %s is shown from now on (first on %s%s)", messages[at].name.c_str(), id.c_str(),
                      NameSuffix().c_str());
        return;
    }
}
