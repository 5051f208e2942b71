// RK_Device: serves one price-checker terminal, as a state machine on one of
// the Connection manager's I/O loops (its hooks never wait; each says what
// it waits for next).
//
// It identifies the device model (ESC '`' and a reply of up to 100 bytes),
// keeps checking that the device is there, takes the code lines it sends and
// hands each to the database link (the DatabaseLink it was given) with the
// device's ID and type name, or
// answers it with the offline text while no database application is
// connected. Replies from the database application are posted to the
// device's inbox by the database link and written by the device's own loop,
// in the order they came, or written by the link's loop itself while the
// device's loop sleeps (then only told to the device's loop, without waking
// it); the outgoing queue keeps every write whole.
//
// Code lines are at most maxLineSize bytes; a longer one is dropped up to its
// line end (logged once per connection). With "AnswerTimeout" set, a request
// that has had no answer for that long gets "AnswerTimeoutText" on the
// display; its answer is still shown when it comes.
#pragma once

#include "base/BoundedLine.h"
#include "device/AnswerDeadlines.h"
#include "device/IdentifyReply.h"
#include "device/LineBudget.h"
#include "device/ScanShare.h"
#include "base/Settings.h"
#include "net/EpisodeLog.h"
#include "net/Socket.h"

struct RK_Counters;
class DatabaseLink;

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class wxConfigBase;

enum DeviceType {
    DEVICE_NONE = 0,
    DEVICE_UNKNOWN = 1,
    DEVICE_VX310 = 2,
    DEVICE_RT8 = 3,
    DEVICE_TERMINAL = 4,
    DEVICE_CONFIGURED = 5,  // a model of "[Models]": its name in the device
};

class RK_Device : public S_Socket {
public:
    // What a device works by, made from the settings once (MakeRules) and
    // shared by every device they apply to.
    // Swapped whole by a reload, read by any thread through CurrentRules().
    struct Rules {
        // (each made from the settings by MakeRules)
        int32_t aliveTimeout = 0;
        int32_t startTime = 0;
        int32_t answerTimeout = 0;    // ms; 0: off
        int32_t maxPendingScans = 0;  // 0: no share
        std::string offlineText;      // the <ESC>s made bytes, as the others
        std::string answerTimeoutText;
        std::string invalidCodeText;
        std::string forbiddenInCode;  // < and >, the configured tag start and close characters, and NUL
        std::shared_ptr<const DeviceSettings::Names> names;    // "[Devices]"
        std::shared_ptr<const DeviceSettings::Models> models;  // "[Models]"
        std::shared_ptr<const DeviceSettings::Groups> groups;  // "[Groups]"
        int32_t idleAfter = 0;  // s; 0: no idle texts
        int32_t idleEvery = 0;
        std::shared_ptr<const DeviceSettings::IdleMessages> idleMessages;  // "[Idle/NAME]", by name
        std::vector<std::string> idleBytes;  // each message's text, the <ESC>s made bytes
    };
    static std::shared_ptr<const Rules> MakeRules(const DeviceSettings& settings);

    // Connection manager's thread. database: where the codes go (none:
    // every code gets the offline text); counters: what the device adds to.
    RK_Device(RK_Counters& counters, DatabaseLink* database, std::shared_ptr<const Rules> rules, const std::string& id,
              const std::string& name, const std::string& group);
    // Connection manager's thread: logs the "Removed" line.
    ~RK_Device() override;

    // Loop thread: identification at start.
    void OnStart() override;
    // Loop thread: input while it is watched; the time of the phase's wait came.
    void OnInput() override;
    void OnDue() override;
    // Loop thread: answers are counted against the requests that wait for
    // one; the offline text is shown on demand.
    void Deliver(const std::shared_ptr<const std::string>& text, Delivery kind) override;

    // The longest code line taken.
    static const size_t maxLineSize = 4096;

    // Any thread: the model's name; a configured model's once it is known.
    std::string GetTypeName() const;
    // Any thread, once announced: the name and location of the device's
    // address in "[Devices]" (empty when it has none).
    std::string DeviceName() const { return Named()->name; }
    std::string Location() const { return Named()->location; }
    // Connection manager's thread, before Start: the log budget of its
    // address for the lines of a connection that never says its model.
    void SetLineBudget(std::shared_ptr<LineBudget> budget) { lineBudget = std::move(budget); }
    // Any thread: the rules from here on (a reload); the device's name
    // follows its address in the new "[Devices]".
    void Retake(std::shared_ptr<const Rules> rules);
    // The address part of an ID ("10.0.1.21:40630" -> "10.0.1.21").
    static std::string AddressOf(const std::string& id);
    // Any thread: what the console's "devices" shows.
    int64_t ConnectedAt() const { return connectedAt.load(); }  // seconds since the epoch; 0: identifying
    uint64_t Scans() const { return scans.load(); }
    int64_t LastScanAt() const { return lastScanAt.load(); }    // 0: none yet
    bool IsAnnounced() const { return announced.load(); }

    static std::string TypeName(int type);
    static int ClassifyReply(const std::string& reply);
    // The identification request: ESC, then the grave accent.
    static const char identifyRequest[2];
    // How long a request counts against its device's share when no
    // AnswerTimeout is set (devices give up after 2 to 3 s).
    static const int shareExpiryMs = 5000;

private:
    using Clock = DaemonClock;
    // The writer's thread: an answer counted and its time taken; the loop
    // thread: the device is not idle, the request is answered.
    uint32_t WroteAhead(Delivery kind) override;
    void DeliveredAhead(Delivery kind, uint32_t connection, Clock::time_point writtenAt) override;
    // Loop thread: whether the device may have one more request under way;
    // a code beyond its share is dropped, counted and (once an episode) logged.
    bool WithinShare(const Rules& rulesNow);

    std::shared_ptr<const Rules> CurrentRules() const { return std::atomic_load(&rules); }
    std::shared_ptr<const NamedDevice> Named() const { return std::atomic_load(&named); }
    // The name of this device's address in rules (none: empty).
    std::shared_ptr<const NamedDevice> NameIn(const Rules& current) const;
    // The built-in rules, then the configured models for a reply they leave UNKNOWN.
    int Classify(const std::string& reply);
    // ", name: NAME" for a named device's log lines, else nothing.
    std::string NameSuffix() const;
    // What the device's connection waits for now.
    enum Phase {
        PHASE_IDENTIFYING,  // the reply to an identification request, a second at most
        PHASE_SERVING,      // code lines, until the next alive poll or answer time-out is due
        PHASE_POLLING,      // the answer to an alive poll, a second at most
        PHASE_PAUSED,       // nothing read, for a while after a reply that named no known model
        PHASE_OFFERING,     // room in the full outbox for a code, offered again every 20 ms
        PHASE_ENDING,       // the peer sends no more: its answers, for as long as they may take
    };
    // Identification: the next request, or the announcement once it is done.
    void NextAttempt();
    void TakeReply(const std::string& reply);
    // A reply that names a model, taken apart: the first line that names it
    // (the answer kept to tell it from a code that follows it on one line)
    // and the rest, with its line ends (codes).
    void SplitReply(const std::string& reply, std::string& answer, std::string& codes) const;
    // The device loop: one turn waits for input (StartTurn), takes what came
    // (ReadCodes), then checks the answers and whether the device is still there
    // (EndTurn).
    void StartTurn();
    void ReadCodes();
    // One read of what the device sent, into readBuffer; the end of its
    // input is taken here (EndOfInput), a failed read thrown.
    enum Input { INPUT_NONE, INPUT_DATA, INPUT_ENDED };
    Input ReadInput();
    void EndTurn();
    void TakePollReply();
    // Whether the answer to the poll is still to come (an identified
    // device's, within the poll's second), and whether reply is one.
    bool PollReplyOwed() const;
    bool NamesAModel(const std::string& reply) const;
    // The answer to a poll (or a late identification) may come within ms:
    // a line, or the unended rest, that names the model is dropped.
    void OweReply(int ms);
    // The name of the model of "[Models]" whose text reply holds, or empty.
    std::string ConfiguredModelOf(const std::string& reply) const;
    // The peer shut its sending side: closed now, or once the answers it
    // waits for have come or had their time.
    void EndOfInput();
    // Loop thread: one request was answered (or got the offline text).
    void AnsweredOne();
    // The poll was answered: what waits is dropped, the device is alive, the next turn.
    void PollAnswered();
    void Pause(int ms);
    // Handles the lines in bytes from from on; false when a code waits for
    // room in the outbox (the bytes after it kept in unread).
    bool TakeLines(const std::string& bytes, size_t from);
    // The lines after the code that waited.
    void ResumeLines();
    // False while the code waits for room in the outbox (current: the
    // rules the scan is handled by).
    bool OfferCode(const std::string& code, const Rules& current);
    void TellOverlong();
    // The offline text, counted, as the answer to the scan that waits.
    void ShowOffline();
    bool HandleCode(const std::string& code);
    void CheckAnswers();
    // A scan or a text for the display: the device is not idle from now (or
    // from when, for a text written ahead).
    void NoteActivity(Clock::time_point when = Clock::now());
    // The idle text due now, if any: the next message that applies to this
    // device (its groups, the local time), in turn.
    void ShowIdleIfDue();
    // Its type is a model kestrel knows (not NONE or UNKNOWN).
    bool KnownModel() const;
    // Announced with a model it knows (idle texts go only to such devices).
    bool Identified() const;
    // Whether idle texts are on for it, and when the next one is due.
    bool IdleDue(const Rules& current, Clock::time_point& due) const;
    // Milliseconds until an idle text is due; negative: none.
    int MillisecondsToIdle(const Rules& current) const;
    bool IdleApplies(const IdleMessage& message, const Rules& current, time_t now) const;
    uint32_t DatabaseConnection() const;
    void RenewAlive() { lastAliveTime = Clock::now(); }
    bool AliveTimeoutPassed() const;
    // Negative: nothing is due.
    int MillisecondsToNextPoll() const;

    RK_Counters& counters;
    DatabaseLink* database;  // not owned; outlives the devices
    bool requested = false;  // loop thread: a request was offered (withdrawn when the connection goes)
    BoundedLine pendingLine{maxLineSize};  // the code line arriving
    std::string codeLine;
    Phase phase = PHASE_IDENTIFYING;  // loop thread, as the rest of this block
    int attempt = 0;                  // identification requests sent
    std::string offered;              // the code waiting for room in the outbox
    std::string unread;               // the bytes read after it
    std::string readBuffer;           // the last read's bytes (kept: no allocation per read)
    Clock::time_point offerUntil;     // when it is given up (the offline text)
    bool pollReplyOwed = false;       // the answer to a poll (or a late identification) has not been seen yet
    Clock::time_point pollReplyUntil; // the end of the poll's second
    size_t lineAtPoll = 0;            // the unended line's bytes when the poll went out
    bool lineEndedInPoll = false;     // a line ended since the poll went out
    std::string modelAnswer;          // what the device answered when it was identified (line ends aside)
    std::string heldCodes;            // code lines that came with the identification replies, until announced
    bool polledInput = false;         // something came since the poll went out
    std::atomic<int32_t> deviceType;
    Clock::time_point lastAliveTime;
    std::atomic<bool> announced{false};  // the "Connected" line was logged
    std::shared_ptr<const Rules> rules;          // std::atomic_load/store only
    std::shared_ptr<const NamedDevice> named;    // std::atomic_load/store only; empty name: none
    std::string configuredModel;        // written before deviceType turns DEVICE_CONFIGURED
    int32_t unanswered = 0;              // loop thread: requests queued and not yet answered
    bool inputEnded = false;             // loop thread: the peer sends no more
    std::atomic<int64_t> connectedAt{0};
    std::atomic<uint64_t> scans{0};
    std::atomic<int64_t> lastScanAt{0};
    std::atomic<int64_t> scanStarted{0};  // clock ns of the code line that waits for a first text; 0: none
    void NoteFirstText();
    bool toldOverlong = false;           // the overlong line was logged for this connection
    bool toldUnknown = false;            // its answer named no known model, logged once for this connection
    bool quiet = false;                  // over its address's budget: no Connected or Removed line
    IdentifyReply identifyReply{maxLineSize};  // loop thread: the identification answer read so far
    Clock::time_point announcedAt;       // loop thread, then the destructor: when it was announced
    std::shared_ptr<LineBudget> lineBudget;
    bool toldInvalid = false;            // a refused code was logged for this connection
    // A code that could break the request's framing: refused, counted, the device told.
    void RefuseCode();
    AnswerDeadlines awaiting;  // loop thread: the requests that wait for their answer time-out
    ScanShare share;           // loop thread: the requests that count against MaxPendingScans
    EpisodeLog overShare;          // its I/O loop: codes dropped while over the share
    Clock::time_point lastActivity{};  // loop thread: the last scan or text for the display (idle texts aside)
    Clock::time_point idleShownAt{};   // loop thread: the last idle text
    bool idleShown = false;            // loop thread: an idle text since lastActivity
    size_t idleNext = 0;               // loop thread: the message whose turn is next
};
