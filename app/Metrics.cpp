#include "app/Metrics.h"
#include "base/Mutex.h"

#include "base/Counters.h"
#include "base/Utf8.h"
#include "device/Device.h"
#include "links/DatabaseLink.h"
#include "links/DeviceSide.h"
#include "links/PriceDatabase.h"
#include "links/ShopHours.h"
#include "status/StatusPage.h"
#include "net/AllowList.h"
#include "web/BasicAuth.h"
#include "web/HttpGate.h"
#include "web/TlsFront.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/exposer.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <exception>
#include <map>
#include <mutex>
#include <netdb.h>
#include <unistd.h>

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily Family(const char* name, const char* help, MetricType type)
{
    MetricFamily family;
    family.name = name;
    family.help = help;
    family.type = type;
    return family;
}

ClientMetric Value(double value, MetricType type, std::vector<ClientMetric::Label> labels = {})
{
    ClientMetric metric;
    metric.label = std::move(labels);
    if (type == MetricType::Counter)
        metric.counter.value = value;
    else
        metric.gauge.value = value;
    return metric;
}

MetricFamily One(const char* name, const char* help, MetricType type, double value)
{
    MetricFamily family = Family(name, help, type);
    family.metric.push_back(Value(value, type));
    return family;
}

}  // namespace

// What a scrape reads, made at the moment of the scrape.
class RK_Metrics::Figures : public prometheus::Collectable {
public:
    explicit Figures(const MetricsSources& sources_) : sources(sources_) {}

    std::vector<MetricFamily> Collect() const override
    {
        const RK_Counters& counters = *sources.counters;
        std::vector<MetricFamily> families;
        families.push_back(Devices());
        Named(families);
        MetricFamily build = Family("kestrel_build_info", "The version of kestrel that runs: always 1.", MetricType::Gauge);
        build.metric.push_back(Value(1, MetricType::Gauge, {{"version", KESTREL_VERSION}}));
        families.push_back(build);
        MetricFamily runbooks = Family("kestrel_runbooks_info",
                                       "Always 1: url is where a browser reaches this listener's /runbooks (the shipped "
                                       "alerts' runbook_url).",
                                       MetricType::Gauge);
        runbooks.metric.push_back(Value(1, MetricType::Gauge, {{"url", sources.runbooks}}));
        families.push_back(runbooks);
        Counts(counters, families);
        families.push_back(AnswerTimes(counters.answerTimes));
        families.push_back(Refusals());
        PriceDatabaseFigures(families);
        families.push_back(One("kestrel_shop_open",
                               "1 while the shop is open by [Shop] Hours (always, without them); the shipped alerts on "
                               "missing devices and offline answers wait while it is 0.",
                               MetricType::Gauge, !sources.shop || sources.shop->OpenNow() ? 1 : 0));
        return families;
    }

private:
    // Connected devices per model: every model kestrel knows, at 0 when none
    // is connected (a series that vanishes cannot be told from a scrape that failed).
    MetricFamily Devices() const
    {
        MetricFamily devices = Family("kestrel_devices", "Connected devices per model.", MetricType::Gauge);
        std::map<std::string, size_t> perType;
        for (const int type : {DEVICE_NONE, DEVICE_UNKNOWN, DEVICE_VX310, DEVICE_RT8, DEVICE_TERMINAL})
            perType[RK_Device::TypeName(type)] = 0;
        for (const std::string& model : sources.models)
            perType[model] = 0;
        for (const auto& device : sources.devices->ListDevices())
            ++perType[device.type];
        for (const auto& type : perType)
            devices.metric.push_back(Value(static_cast<double>(type.second), MetricType::Gauge, {{"type", type.first}}));
        return devices;
    }

    // Each device named in "[Devices]" (bounded by that list, never by who
    // connects): whether it is connected, and when it last scanned.
    void Named(std::vector<MetricFamily>& families) const
    {
        const std::vector<DeviceSide::NamedStatus> named = sources.devices->ListNamed();
        if (named.empty())
            return;
        MetricFamily up = Family("kestrel_device_up", "1 while the named device is connected, 0 while it is missing.",
                                 MetricType::Gauge);
        MetricFamily scanned = Family("kestrel_device_last_scan_timestamp_seconds",
                                      "When the named device last scanned (seconds since the epoch; 0: not since the start).",
                                      MetricType::Gauge);
        MetricFamily info = Family("kestrel_device_info",
                                   "1 for each named device, with its location and configured address (for alerts "
                                   "and dashboards to show where it is).",
                                   MetricType::Gauge);
        MetricFamily grouped = Family("kestrel_device_group",
                                      "1 for each named device and each [Groups] group it is in (to sum by group).",
                                      MetricType::Gauge);
        for (const auto& device : named) {
            up.metric.push_back(Value(device.up ? 1 : 0, MetricType::Gauge, {{"name", device.name}}));
            scanned.metric.push_back(
                Value(static_cast<double>(device.lastScanAt), MetricType::Gauge, {{"name", device.name}}));
            info.metric.push_back(Value(1, MetricType::Gauge,
                                        {{"name", device.name},
                                         {"location", AsUtf8(device.location)},
                                         {"address", device.address}}));
            for (const std::string& group : device.groups)
                grouped.metric.push_back(Value(1, MetricType::Gauge, {{"name", device.name}, {"group", group}}));
        }
        families.push_back(up);
        families.push_back(scanned);
        families.push_back(info);
        if (!grouped.metric.empty())
            families.push_back(grouped);
    }

    // The counters and the database link's state.
    void Counts(const RK_Counters& counters, std::vector<MetricFamily>& families) const
    {
        families.push_back(One("kestrel_scans_total", "Code lines received from devices.", MetricType::Counter,
                               static_cast<double>(counters.scans.load())));
        families.push_back(One("kestrel_requests_total", "Requests written to the database application.",
                               MetricType::Counter, static_cast<double>(counters.requests.load())));
        families.push_back(One("kestrel_offline_answers_total", "Offline texts shown on devices.", MetricType::Counter,
                               static_cast<double>(counters.offline.load())));
        families.push_back(One("kestrel_invalid_codes_total",
                               "Codes refused because they hold a tag character or a NUL byte.", MetricType::Counter,
                               static_cast<double>(counters.invalidCodes.load())));
        families.push_back(One("kestrel_scans_dropped_total",
                               "Codes dropped because their device had MaxPendingScans requests unanswered.",
                               MetricType::Counter, static_cast<double>(counters.droppedScans.load())));
        families.push_back(One("kestrel_database_connected", "1 while a database application is connected.",
                               MetricType::Gauge, sources.database->IsConnected() ? 1 : 0));
        MetricFamily messages = Family("kestrel_database_messages_total",
                                       "Messages from the database application, by kind.", MetricType::Counter);
        const std::pair<const char*, const std::atomic<uint64_t>*> kinds[] = {
            {"data", &counters.dataMessages}, {"broadcast", &counters.broadcastMessages}, {"text", &counters.textMessages}};
        for (const auto& kind : kinds)
            messages.metric.push_back(
                Value(static_cast<double>(kind.second->load()), MetricType::Counter, {{"kind", kind.first}}));
        families.push_back(messages);
        families.push_back(One("kestrel_answer_timeouts_total",
                               "Requests unanswered within AnswerTimeout, their device shown AnswerTimeoutText.",
                               MetricType::Counter, static_cast<double>(counters.answerTimeouts.load())));
        // Only once a message has been shown: a message that has not is no series yet.
        const auto shown = counters.idleTexts.Counts();
        if (!shown.empty()) {
            MetricFamily idle = Family("kestrel_idle_texts_total", "Idle texts shown on devices, by [Idle/NAME] message.",
                                       MetricType::Counter);
            for (const auto& message : shown)
                idle.metric.push_back(
                    Value(static_cast<double>(message.second), MetricType::Counter, {{"message", message.first}}));
            families.push_back(idle);
        }
    }

    // What the bridge says of the price database, while it is watched
    // ([DBServer] BridgeStatusURL); absent while its status cannot be read.
    void PriceDatabaseFigures(std::vector<MetricFamily>& families) const
    {
        if (!sources.priceDatabase)
            return;
        const PriceDatabaseReport report = sources.priceDatabase->Latest();
        if (!report.watched || !report.known)
            return;
        families.push_back(One("kestrel_price_database_up",
                               "1 while the price database behind the bridge answers it, as the bridge says.",
                               MetricType::Gauge, report.up ? 1 : 0));
        MetricFamily lookups = Family("kestrel_price_lookups_total",
                                      "The bridge's lookups since it started, by outcome (from_fallback: those the "
                                      "fallback database answered, also counted as found or not_found).",
                                      MetricType::Counter);
        const LookupOutcomes& counted = report.sinceStart;
        const std::pair<const char*, uint64_t> outcomes[] = {{"found", counted.found},
                                                             {"not_found", counted.notFound},
                                                             {"error", counted.error},
                                                             {"cached", counted.cached},
                                                             {"from_fallback", counted.fallback}};
        for (const auto& outcome : outcomes)
            lookups.metric.push_back(
                Value(static_cast<double>(outcome.second), MetricType::Counter, {{"outcome", outcome.first}}));
        families.push_back(lookups);
    }

    static MetricFamily AnswerTimes(const RK_AnswerTimes& answerTimes)
    {
        MetricFamily times = Family("kestrel_scan_answer_seconds",
                                    "From a device's code line to the first text written back to it.",
                                    MetricType::Histogram);
        ClientMetric histogram;
        uint64_t cumulative = 0;
        for (int i = 0; i <= RK_AnswerTimes::bucketCount; ++i) {
            cumulative += answerTimes.buckets[i].load();
            ClientMetric::Bucket bucket;
            bucket.cumulative_count = cumulative;
            bucket.upper_bound = i < RK_AnswerTimes::bucketCount ? RK_AnswerTimes::bounds[i]
                                                                   : std::numeric_limits<double>::infinity();
            histogram.histogram.bucket.push_back(bucket);
        }
        histogram.histogram.sample_count = cumulative;
        histogram.histogram.sample_sum = static_cast<double>(answerTimes.sumNanoseconds.load()) / 1e9;
        times.metric.push_back(histogram);
        return times;
    }

    // What each listener's allow list refused.
    MetricFamily Refusals() const
    {
        MetricFamily refused = Family("kestrel_connections_refused_total",
                                      "Connections refused by a listener's allow list.", MetricType::Counter);
        for (const auto& listener : sources.refusals())
            refused.metric.push_back(Value(static_cast<double>(listener.second), MetricType::Counter,
                                           {{"listener", listener.first}}));
        return refused;
    }

private:
    const MetricsSources sources;
};

namespace {

// What is served, for the request filter (civetweb's callbacks carry no
// data of ours). Guarded by servedLock.
Mutex servedLock;
std::shared_ptr<prometheus::Collectable> served GUARDED_BY(servedLock);
std::shared_ptr<StatusPage> servedStatus GUARDED_BY(servedLock);
std::vector<std::string> servedNames GUARDED_BY(servedLock);  // the names a Host header may give
std::shared_ptr<const BasicAuth> servedAuth GUARDED_BY(servedLock);  // null: everyone let in
std::shared_ptr<const TlsOrigins> servedOrigins GUARDED_BY(servedLock);  // with TLS: the front's connections; null without
std::vector<std::pair<std::string, std::string>> servedHeaders GUARDED_BY(servedLock);  // the web configuration's

int Write(mg_connection* connection, const HttpAnswer& answer, bool head)
{
    std::vector<std::pair<std::string, std::string>> headers;
    {
        MutexLock hold(servedLock);
        headers = servedHeaders;
    }
    const std::string text = WithHeaders(answer.Text(head), headers);
    mg_write(connection, text.data(), text.size());
    return answer.status;
}

// Before the exposer sees a request: only GET and HEAD; the status page and
// its data, HEAD of /metrics (with the headers a GET would get: the exposer
// answers GET only) and every other path are answered here; GET of /metrics
// goes on to the exposer.
int FilterRequest(mg_connection* connection)
{
    const mg_request_info* request = mg_get_request_info(connection);
    const std::string method = request && request->request_method ? request->request_method : "";
    const std::string uri = request && request->local_uri ? request->local_uri : "";
    const bool head = method == "HEAD";
    std::shared_ptr<const BasicAuth> auth;
    std::shared_ptr<const TlsOrigins> origins;
    {
        MutexLock hold(servedLock);
        auth = servedAuth;
        origins = servedOrigins;
    }
    std::string client;
    const GateAnswer gate = PassGate(request ? request->remote_addr : "", request ? request->remote_port : 0,
                                     mg_get_header(connection, "Authorization"), origins.get(), auth.get(), client);
    if (gate.status) {
        HttpAnswer refused;
        refused.status = gate.status;
        refused.reason = gate.reason;
        refused.headers = gate.headers;
        refused.body = gate.body;
        return Write(connection, refused, head);
    }
    if (method != "GET" && !head) {
        HttpAnswer refused;
        refused.status = 405;
        refused.reason = "Method Not Allowed";
        refused.headers = "Allow: GET, HEAD\r\n";
        return Write(connection, refused, false);
    }
    std::shared_ptr<prometheus::Collectable> figures;
    std::shared_ptr<StatusPage> status;
    std::vector<std::string> names;
    {
        MutexLock hold(servedLock);
        figures = served;
        status = servedStatus;
        names = servedNames;
    }
    const char* const host = mg_get_header(connection, "Host");
    if (host && !RK_Metrics::HostIsOurs(host, names)) {
        HttpAnswer refused;
        refused.status = 421;
        refused.reason = "Misdirected Request";
        refused.body = "This listener answers for its own address and names only ([Metrics] hosts).\n";
        return Write(connection, refused, head);
    }
    if (uri == "/metrics") {
        // Served here rather than by the exposer, with the headers of every other answer.
        HttpAnswer answer;
        answer.status = 200;
        answer.reason = "OK";
        answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
        if (figures)
            answer.body = prometheus::TextSerializer().Serialize(figures->Collect());
        return Write(connection, answer, head);
    }
    std::unique_ptr<HttpAnswer> answer = status ? status->Answer(uri) : nullptr;
    if (!answer)
        return Write(connection, HttpAnswer(), head);
    return Write(connection, *answer, head);
}

// The names a Host header may give: "localhost", this machine's name (as
// it is and with its domain), and those configured.
std::vector<std::string> OwnNames(const std::vector<std::string>& configured)
{
    std::vector<std::string> names = configured;
    names.push_back("localhost");
    char own[256] = {};
    if (gethostname(own, sizeof own - 1) == 0 && *own) {
        names.push_back(own);
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        addrinfo* found = nullptr;
        if (getaddrinfo(own, nullptr, &hints, &found) == 0) {
            if (found && found->ai_canonname)
                names.push_back(found->ai_canonname);
            freeaddrinfo(found);
        }
    }
    for (std::string& name : names)
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return names;
}

}  // namespace

bool RK_Metrics::HostIsOurs(const std::string& header, const std::vector<std::string>& names)
{
    std::string host = header;
    host.erase(0, host.find_first_not_of(" \t"));
    host.erase(host.find_last_not_of(" \t") + 1);
    if (!host.empty() && host[0] == '[')
        return host.find(']') != std::string::npos;  // an IPv6 address: no name to rebind
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find_first_not_of("0123456789", colon + 1) == std::string::npos)
        host.erase(colon);
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    for (char& c : host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An address, not a name: a page on another site cannot make its own
    // name stand for it.
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1)
        return true;
    return !host.empty() && std::find(names.begin(), names.end(), host) != names.end();
}

namespace {

// civetweb's form of an allow list: deny all, then admit each entry.
std::string AccessList(const std::string& allow)
{
    std::string list = "-0.0.0.0/0";
    std::string entry;
    for (size_t at = 0; at <= allow.size(); ++at) {
        const char c = at < allow.size() ? allow[at] : ',';
        if (c == ',' || c == ' ' || c == '\t') {
            if (!entry.empty())
                list += ",+" + entry;
            entry.clear();
        } else {
            entry += c;
        }
    }
    return list;
}

}  // namespace

RK_Metrics* RK_Metrics::Start(const MetricsSources& sources, const MetricsSettings& settings, std::string& error)
{
    std::unique_ptr<RK_Metrics> metrics(new RK_Metrics);
    metrics->figures = std::make_shared<Figures>(sources);
    StatusSources statusSources;
    statusSources.database = sources.database;
    statusSources.devices = sources.devices;
    statusSources.priceDatabase = sources.priceDatabase;
    statusSources.shop = sources.shop;
    statusSources.startedAt = sources.startedAt;
    statusSources.console = sources.console;
    metrics->status = std::make_shared<StatusPage>(statusSources, *sources.counters);
    {
        MutexLock hold(servedLock);
        served = metrics->figures;
        servedStatus = metrics->status;
        servedNames = OwnNames(settings.hosts);
        // Until the front is up nobody is let in behind it.
        servedOrigins = settings.web.tls ? std::make_shared<const TlsOrigins>() : nullptr;
    }
    metrics->SetWebConfig(settings.web);
    // Enough threads that idle or slow clients cannot take them all from a
    // scrape, and a request time-out that frees a thread such a client holds.
    // With TLS the exposer listens on loopback behind the TLS front, which
    // applies the allow list.
    const std::string listening = settings.web.tls ? std::string("127.0.0.1:0")
                                                   : settings.host + ":" + std::to_string(settings.port);
    std::vector<std::string> options = {"listening_ports", listening, "num_threads", std::to_string(threads),
                                        "request_timeout_ms", std::to_string(requestTimeoutMs)};
    if (!settings.allow.empty() && !settings.web.tls)
        options.insert(options.end(), {"access_control_list", AccessList(settings.allow)});
    static CivetCallbacks callbacks = [] {
        CivetCallbacks filter{};
        filter.begin_request = FilterRequest;
        return filter;
    }();
    try {
        metrics->exposer.reset(new prometheus::Exposer(options, &callbacks));
    } catch (const std::exception& failure) {
        error = failure.what();
        return nullptr;
    }
    if (settings.web.tls) {
        std::shared_ptr<AllowList> allow;
        if (!settings.allow.empty()) {
            allow = std::make_shared<AllowList>();
            std::string bad;
            allow->Parse(settings.allow, bad);
        }
        metrics->front = TlsFront::Start(settings.web, settings.host, settings.port,
                                         metrics->exposer->GetListeningPorts(),
                                         [allow](const std::string& peer) { return !allow || allow->Admits(peer); },
                                         error);
        if (!metrics->front)
            return nullptr;
        MutexLock hold(servedLock);
        servedOrigins = metrics->front->Origins();
    }
    return metrics.release();
}

void RK_Metrics::SetHosts(const std::vector<std::string>& hosts)
{
    const std::vector<std::string> names = OwnNames(hosts);
    MutexLock hold(servedLock);
    servedNames = names;
}

bool RK_Metrics::SetWebConfig(const WebConfig& web)
{
    if (front && web.tls && !front->Reload(web))
        return false;
    MutexLock hold(servedLock);
    servedAuth = web.users.empty() ? nullptr : std::make_shared<const BasicAuth>(web.users);
    servedHeaders = web.headers;
    return true;
}

RK_Metrics::~RK_Metrics()
{
    front.reset();    // no client reaches the exposer through TLS from here on
    exposer.reset();  // its threads end: no scrape runs from here on
    MutexLock hold(servedLock);
    served.reset();
    servedStatus.reset();
    servedNames.clear();
    servedAuth.reset();
    servedOrigins.reset();
    servedHeaders.clear();
}
