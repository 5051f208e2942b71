/*
 * Turns the audit rows in kestrel_lookups and kestrel_bridge_runs into a report, as aligned text
 * or as CSV. WriteReport fixes one time span, lets a function per section fill a table through
 * SqlStore::Select, and hands that table to Write only once its queries have succeeded. Within and
 * Values build a condition and its bound values as a pair, so a change to one needs the same
 * change in the other. Times stay UTC text for comparing, become milliseconds for arithmetic and
 * local time only for display. Sections that query per code or per store collect the first result
 * before they ask again.
 */
#include "pricedb/Report.h"

#include "protocol/Protocol.h"
#include "pricedb/Audit.h"

#include <csv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <map>
#include <regex>
#include <set>

namespace {

using Table = std::vector<std::vector<std::string>>;

// "YYYY-MM-DD HH:MM:SS[.fff]" in UTC as local time "YYYY-MM-DD HH:MM:SS".
std::string LocalFromUtc(const std::string& utc)
{
    tm parts{};
    // Text that is too short or does not parse is handed back as it came, so an empty time stays
    // empty in the report. A fraction after the seconds is dropped: it is not among the six fields
    // read.
    if (utc.size() < 19 || std::sscanf(utc.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &parts.tm_year, &parts.tm_mon,
                                       &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6)
        return utc;
    // A tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // timegm takes the fields as UTC; mktime would take them as local time and shift the result by
    // the zone's offset.
    const time_t seconds = timegm(&parts);
    tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Milliseconds since 1970 for a stored UTC time, or 0 when it does not parse. Lengths and gaps are
// worked out from these and not from local times, which jump when the clocks change.
int64_t MsFromUtc(const std::string& utc)
{
    tm parts{};
    if (std::sscanf(utc.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec) < 6)
        return 0;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // The fraction as written: ".1" is 100 ms, ".123000" is 123 ms.
    int milliseconds = 0;
    if (utc.size() > 20 && utc[19] == '.') {
        // At most three digits count, weighted 100, 10 and 1: ".25" gives 200 + 50 = 250 ms, and a
        // fourth digit is cut, not rounded.
        for (size_t i = 20, scale = 100; i < utc.size() && i < 23 && std::isdigit(static_cast<unsigned char>(utc[i]));
             ++i, scale /= 10)
            milliseconds += (utc[i] - '0') * static_cast<int>(scale);
    }
    return static_cast<int64_t>(timegm(&parts)) * 1000 + milliseconds;
}

// A duration in its one or two largest units, the remainder cut off: 59999 ms is "59 s", and
// 3725000 ms is 3725 s, shown as "1 h 2 min".
std::string Length(int64_t ms)
{
    const int64_t seconds = ms / 1000;
    char text[32];
    if (seconds < 60)
        std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(seconds));
    else if (seconds < 3600)
        std::snprintf(text, sizeof text, "%lld min %lld s", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lld h %lld min", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60));
    return text;
}

// The device a row counts for: its name when it has one, else its address
// (an ID's port changes with every connection).
std::string DeviceOf(const std::string& id, const std::string& name)
{
    if (!name.empty())
        return name;
    const size_t colon = id.rfind(':');
    return colon == std::string::npos ? id : id.substr(0, colon);
}

// Writes one section. The text for an empty section appears only in the text form; in CSV such a
// section is just its header line.
void Write(std::ostream& out, const std::string& title, const std::vector<std::string>& header, const Table& rows,
           bool csv, const std::string& empty)
{
    if (csv) {
        // Each section has its own columns but they all go to one stream, so the first field of
        // each row names the section it belongs to.
        out << CsvField("section");
        for (const std::string& name : header)
            out << ',' << CsvField(name);
        out << "\r\n";
        for (const auto& row : rows) {
            out << CsvField(title);
            for (const std::string& value : row)
                out << ',' << CsvField(value);
            out << "\r\n";
        }
        return;
    }
    // In text, a row stays on its line: a text's line ends are shown as " / ".
    Table shown = rows;
    // Works on the copy, so the CSV branch above keeps line ends as they are. The '\r' is dropped
    // and the '\n' replaced, which makes "a\r\nb" into "a / b" with a single separator.
    for (auto& row : shown)
        for (std::string& value : row) {
            std::string flat;
            for (const char c : value) {
                if (c == '\n')
                    flat += " / ";
                else if (c != '\r')
                    flat += c;
            }
            value = flat;
        }
    out << title << '\n';
    if (rows.empty()) {
        out << "  " << empty << "\n\n";
        return;
    }
    // The header sets the number of columns. A row may have fewer cells but must not have more,
    // because the line function below indexes widths by the row's own cells.
    std::vector<size_t> widths(header.size());
    for (size_t c = 0; c < header.size(); ++c)
        widths[c] = header[c].size();
    for (const auto& row : shown)
        for (size_t c = 0; c < row.size() && c < widths.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    const auto line = [&](const std::vector<std::string>& values, bool numbersRight) {
        out << ' ';
        for (size_t c = 0; c < values.size(); ++c) {
            // Cells of digits alone are set to the right so that counts line up. The first column
            // is left out of this: it holds labels, and a code made of digits is still a label.
            const bool number = numbersRight && c > 0 && !values[c].empty() &&
                                values[c].find_first_not_of("0123456789") == std::string::npos;
            // The subtraction is unsigned and relies on widths holding the longest cell of each
            // column, header included. The padding is left off after a left-aligned last cell, so
            // such lines do not end in blanks.
            const std::string pad(widths[c] - values[c].size(), ' ');
            out << ' ' << (number ? pad + values[c] : values[c] + (c + 1 < values.size() ? pad : ""));
        }
        out << '\n';
    };
    line(header, false);
    for (const auto& row : shown)
        line(row, true);
    out << '\n';
}

// The span is half-open: a row at since is in, a row at until is out, so two adjoining spans do
// not count a lookup twice.
struct Span {
    std::string since, until;  // UTC, as the table holds times
    std::string store;         // only this store's rows; empty: every row
};

// The condition that keeps a report to its span (and store), and its values after those given.
std::string Within(const Span& span)
{
    // The placeholders stand in the order since, until, store, which is the order Values appends
    // them in. The store's name is bound as a value and does not become part of the SQL.
    return span.store.empty() ? "at >= ? AND at < ?" : "at >= ? AND at < ? AND store = ?";
}
// The values in before belong to placeholders that come earlier in the statement: for "code = ?
// AND " + Within(span), before holds the code. The flag says whether a value is sent as binary,
// which codes are and times and store names are not.
std::vector<SqlStore::Value> Values(const Span& span, std::vector<SqlStore::Value> before = {})
{
    before.push_back({span.since, false});
    before.push_back({span.until, false});
    if (!span.store.empty())
        before.push_back({span.store, false});
    return before;
}

std::string LimitClause(size_t limit)
{
    // 0 means no limit, so the clause is left out altogether. The leading blank parts it from the
    // ORDER BY it is appended to.
    return limit ? " LIMIT " + std::to_string(limit) : std::string();  // a number of ours
}

bool NotFound(SqlStore& store, const Span& span, const ReportSettings& settings, Table& rows, std::string& error)
{
    // The database counts per code and keeps the most scanned (only what is
    // shown comes back, however many codes were missing); then, for each of
    // those, the devices that scanned it (a device's ID changes with each
    // connection: it counts once by its name or address).
    struct Code {
        // The count and the times stay as the text the database returned; nothing here calculates
        // with them.
        std::string code, scans, first, last;
    };
    // Collected first and looked up afterwards: Select hands over rows while its query is still
    // running on the connection, so a second query from inside the callback would find it busy.
    std::vector<Code> codes;
    // Sorts by the count, then by the code, so that codes with equal counts have a fixed order and
    // the limit cuts at the same place each time.
    if (!store.Select("SELECT code, COUNT(*), MIN(at), MAX(at) FROM kestrel_lookups "
                      "WHERE outcome = 'not-found' AND " + Within(span) + " GROUP BY code ORDER BY 2 DESC, 1" +
                          LimitClause(settings.limit),
                      Values(span),
                      [&](const SqlStore::Row& row) { codes.push_back({row[0], row[1], row[2], row[3]}); }, error))
        return false;
    for (const Code& code : codes) {
        // By code and time only, which the (code, at) index serves: with
        // the outcome in the condition a planner may take the outcome's index
        // and read every not-found row for each code shown.
        std::set<std::string> devices;
        if (!store.Select("SELECT device, device_name, outcome FROM kestrel_lookups "
                          "WHERE code = ? AND " + Within(span) + " GROUP BY device, device_name, outcome",
                          Values(span, {{code.code, true}}),
                          [&](const SqlStore::Row& row) {
                              if (row[2] == "not-found")
                                  devices.insert(DeviceOf(row[0], row[1]));
                          },
                          error))
            return false;
        // The raw code was needed for the query above; Readable is applied only now, for output.
        rows.push_back({Readable(code.code), code.scans, std::to_string(devices.size()), LocalFromUtc(code.first),
                        LocalFromUtc(code.last)});
    }
    return true;
}

// The codes looked up most often, whatever the outcome: errors and cached answers count too. As in
// NotFound, the codes are collected before the second round of queries.
bool Top(SqlStore& store, const Span& span, const ReportSettings& settings, Table& rows, std::string& error)
{
    std::vector<std::pair<std::string, std::string>> codes;
    if (!store.Select("SELECT code, COUNT(*) FROM kestrel_lookups WHERE " + Within(span) + " GROUP BY code "
                      "ORDER BY 2 DESC, 1" + LimitClause(settings.limit),
                      Values(span),
                      [&](const SqlStore::Row& row) { codes.emplace_back(row[0], row[1]); }, error))
        return false;
    for (const auto& code : codes) {
        std::string shown, outcome, at;
        // The newest row of the code within the span. MAX(at) in the first query would give its
        // time, but not the outcome and the text that belong to that same row.
        if (!store.Select("SELECT shown, outcome, at FROM kestrel_lookups WHERE code = ? AND " + Within(span) +
                              " ORDER BY at DESC LIMIT 1",
                          Values(span, {{code.first, true}}),
                          [&](const SqlStore::Row& row) {
                              shown = row[0];
                              outcome = row[1];
                              at = row[2];
                          },
                          error))
            return false;
        rows.push_back({Readable(code.first), code.second, outcome, LocalFromUtc(at), Readable(shown)});
    }
    return true;
}

bool Devices(SqlStore& store, const Span& span, const ReportSettings& settings, Table& rows, std::string& error)
{
    struct Counts {
        uint64_t scans = 0, found = 0, notFound = 0, errors = 0, cached = 0;
        std::string last;
    };
    // Keyed by what DeviceOf returns, since the database groups by raw ID and name and so may
    // return several groups for one device.
    std::map<std::string, Counts> devices;
    if (!store.Select("SELECT device, device_name, COUNT(*), "
                      "SUM(CASE WHEN outcome = 'found' THEN 1 ELSE 0 END), "
                      "SUM(CASE WHEN outcome = 'not-found' THEN 1 ELSE 0 END), "
                      "SUM(CASE WHEN outcome = 'error' THEN 1 ELSE 0 END), "
                      "SUM(CASE WHEN outcome = 'cached' THEN 1 ELSE 0 END), MAX(at) "
                      "FROM kestrel_lookups WHERE " + Within(span) + " GROUP BY device, device_name",
                      Values(span),
                      [&](const SqlStore::Row& row) {
                          Counts& counts = devices[DeviceOf(row[0], row[1])];
                          counts.scans += std::strtoull(row[2].c_str(), nullptr, 10);
                          counts.found += std::strtoull(row[3].c_str(), nullptr, 10);
                          counts.notFound += std::strtoull(row[4].c_str(), nullptr, 10);
                          counts.errors += std::strtoull(row[5].c_str(), nullptr, 10);
                          counts.cached += std::strtoull(row[6].c_str(), nullptr, 10);
                          // Times as text in year-to-second order compare as times do, and the
                          // initial empty string is less than any of them.
                          counts.last = std::max(counts.last, row[7]);
                      },
                      error))
        return false;
    std::vector<std::pair<std::string, Counts>> sorted(devices.begin(), devices.end());
    // The map delivers the devices by name and the sort is stable, so devices with equal scans
    // stay in name order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second.scans > b.second.scans; });
    // The limit is applied here and not in the SQL, where it would cut groups before they are
    // merged and could drop part of a device's scans.
    if (settings.limit && sorted.size() > settings.limit)
        sorted.resize(settings.limit);  // the busiest
    for (const auto& device : sorted)
        rows.push_back({Readable(device.first), std::to_string(device.second.scans), std::to_string(device.second.found),
                        std::to_string(device.second.notFound), std::to_string(device.second.errors),
                        std::to_string(device.second.cached), LocalFromUtc(device.second.last)});
    return true;
}

// The times the bridge was not running that reach into the span, from its
// own rows: from an orderly stop to the next start; after a start with no
// stop before the next one (the bridge was killed, or its machine went), from
// the last lookup before that next start. An audit trail older than the
// table has none.
void BridgeGaps(SqlStore& store, const Span& span, Table& rows)
{
    std::vector<std::pair<std::string, std::string>> runs;  // at (UTC), event
    std::string ignored;
    // There is no lower bound on the time: the event before the span's first start is needed to
    // tell when a gap reaching into the span began. If the query fails, the report goes on without
    // these rows.
    if (!store.Select(std::string("SELECT at, event FROM kestrel_bridge_runs WHERE at < ?") +
                          (span.store.empty() ? "" : " AND store = ?") + " ORDER BY at",
                      span.store.empty() ? std::vector<SqlStore::Value>{{span.until, false}}
                                         : std::vector<SqlStore::Value>{{span.until, false}, {span.store, false}},
                      [&](const SqlStore::Row& row) { runs.emplace_back(row[0], row.size() > 1 ? row[1] : ""); },
                      ignored))
        return;
    const char* const cause = "bridge not running";
    // Looks at neighbouring pairs, with the later one ending the gap. The first event has nothing
    // before it, so it yields no row.
    for (size_t i = 1; i < runs.size(); ++i) {
        // A gap is judged by the start that ends it. One from 23:00 to 01:00 is listed for a span
        // beginning at midnight, with its full two hours and not only the part inside.
        if (runs[i].second != "start" || runs[i].first < span.since)
            continue;
        std::string from = runs[i - 1].first;
        // Two starts in a row: the end of the earlier run has to be estimated. With starts at
        // 08:00 and 12:00 and a last lookup at 11:30, the gap is 11:30 to 12:00, "30 min 0 s".
        // With no lookup in between, or if the query fails, the earlier start itself is kept.
        if (runs[i - 1].second == "start") {
            std::vector<SqlStore::Value> values = {{runs[i - 1].first, false}, {runs[i].first, false}};
            if (!span.store.empty())
                values.push_back({span.store, false});
            store.Select(std::string("SELECT MAX(at) FROM kestrel_lookups WHERE at >= ? AND at < ?") +
                             (span.store.empty() ? "" : " AND store = ?"),
                         values,
                         [&](const SqlStore::Row& row) {
                             // MAX over no rows still returns one row, holding a null that arrives
                             // as empty text; it must not overwrite the fallback.
                             if (!row.empty() && !row[0].empty())
                                 from = row[0];
                         },
                         ignored);
        }
        // The lookups column stays empty, as no count belongs to a time when the bridge was down.
        // The five cells match those Outages writes, because both kinds share one table.
        rows.push_back({LocalFromUtc(from), LocalFromUtc(runs[i].first),
                        Length(MsFromUtc(runs[i].first) - MsFromUtc(from)), "", cause});
    }
    // Stopped, and not started again before the span's end.
    if (!runs.empty() && runs.back().second == "stop")
        rows.push_back({LocalFromUtc(runs.back().first), "not started", "", "", cause});
}

// Groups failed lookups into outages in a single pass over the errors in time order, then adds the
// times the bridge was not running.
bool Outages(SqlStore& store, const Span& span, const ReportSettings& settings, Table& rows, std::string& error)
{
    std::string first, last;
    int64_t lastMs = 0;
    uint64_t count = 0;
    // Writes the outage being collected, if there is one, and resets the count. With a count of 0
    // it does nothing, so it can be called at the end even when there were no errors.
    const auto close = [&] {
        if (count)
            rows.push_back({LocalFromUtc(first), LocalFromUtc(last), Length(lastMs - MsFromUtc(first)),
                            std::to_string(count), "error text"});
        count = 0;
    };
    if (!store.Select("SELECT at FROM kestrel_lookups WHERE outcome = 'error' AND " + Within(span) + " ORDER BY at",
                      Values(span),
                      [&](const SqlStore::Row& row) {
                          const int64_t at = MsFromUtc(row[0]);
                          // The gap is measured from the previous error, not from the outage's
                          // first. With a gap of 60 s, errors at 0, 50, 100 and 200 s make one
                          // outage of 3 lookups lasting 100 s and another of 1 lookup lasting "0
                          // s". Exactly 60 s apart is still the same outage.
                          if (count && at - lastMs > static_cast<int64_t>(settings.outageGapSeconds) * 1000)
                              close();
                          if (!count)
                              first = row[0];
                          last = row[0];
                          lastMs = at;
                          ++count;
                      },
                      error))
        return false;
    // Inside the callback an outage is closed only by a later error, so the last one is still open
    // here.
    close();
    BridgeGaps(store, span, rows);
    // The errors' rows and the bridge's were appended one after the other; this merges them by
    // their start.
    std::stable_sort(rows.begin(), rows.end(), [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
        return a[0] < b[0];  // local times as text sort as time does
    });
    // Cut only after merging and sorting: a LIMIT in the query would count single errors, not
    // outages. The rows kept are at the end, as the oldest come first.
    if (settings.limit && rows.size() > settings.limit)
        rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(settings.limit));  // the latest
    return true;
}

// Per store, over an audit trail a chain's bridges share: lookups by
// outcome, the outages (errors closer than the gap belong to one), the last.
bool Stores(SqlStore& store, const Span& span, const ReportSettings& settings, Table& rows, std::string& error)
{
    // The first six are the database's text, printed as it is. The outages are counted here, with
    // lastErrorMs holding the previous error's time between rows.
    struct Counts {
        std::string lookups, found, notFound, errors, cached, last;
        uint64_t outages = 0;
        int64_t lastErrorMs = 0;
    };
    std::map<std::string, Counts> stores;
    // The map sorts by name, so the order of the query has to be kept separately for the output.
    std::vector<std::string> order;  // the busiest first
    if (!store.Select("SELECT store, COUNT(*), "
                      "SUM(CASE WHEN outcome = 'found' THEN 1 ELSE 0 END), "
                      "SUM(CASE WHEN outcome = 'not-found' THEN 1 ELSE 0 END), "
                      "SUM(CASE WHEN outcome = 'error' THEN 1 ELSE 0 END), "
                      "SUM(CASE WHEN outcome = 'cached' THEN 1 ELSE 0 END), MAX(at) "
                      "FROM kestrel_lookups WHERE " + Within(span) + " GROUP BY store ORDER BY 2 DESC, 1" +
                          LimitClause(settings.limit),
                      Values(span),
                      [&](const SqlStore::Row& row) {
                          stores[row[0]] = Counts{row[1], row[2], row[3], row[4], row[5], row[6], 0, 0};
                          order.push_back(row[0]);
                      },
                      error))
        return false;
    // The outages, store by store: what the (store, at) index serves.
    for (const std::string& name : order) {
        Counts& counts = stores[name];
        const Span one{span.since, span.until, name};
        if (!store.Select("SELECT at FROM kestrel_lookups WHERE " + Within(one) + " AND outcome = 'error' ORDER BY at",
                          Values(one),
                          [&](const SqlStore::Row& row) {
                              const int64_t at = MsFromUtc(row[0]);
                              // The same rule as in Outages, but only counting: the first error
                              // opens an outage, and so does one more than the gap after the
                              // previous error. With a gap of 60 s, errors at 0, 50 and 200 s give
                              // 2.
                              if (!counts.outages ||
                                  at - counts.lastErrorMs > static_cast<int64_t>(settings.outageGapSeconds) * 1000)
                                  ++counts.outages;
                              counts.lastErrorMs = at;
                          },
                          error))
            return false;
    }
    for (const std::string& name : order) {
        const Counts& counts = stores[name];
        rows.push_back({name.empty() ? "(none)" : Readable(name), counts.lookups, counts.found, counts.notFound,
                        counts.errors, counts.cached, std::to_string(counts.outages), LocalFromUtc(counts.last)});
    }
    return true;
}

}  // namespace

// The section names WriteReport knows. A new section needs its name here, a branch there and a
// mention in the error text for an unknown name.
const std::vector<std::string>& ReportSections()
{
    static const std::vector<std::string> sections = {"not-found", "top", "devices", "outages", "stores"};
    return sections;
}

const std::vector<std::string>& DefaultReportSections()
{
    // "stores" is left out, so it appears only when asked for by name.
    static const std::vector<std::string> sections = {"not-found", "top", "devices", "outages"};
    return sections;
}

std::string CsvField(const std::string& value)
{
    // A spreadsheet takes a cell that starts with one of these for a
    // formula (a scanned "=HYPERLINK(...)" would be a live link): such a
    // cell starts with a quote mark instead, which shows it as text.
    std::string text = value;
    // Only the first character matters, so "=1+1" becomes "'=1+1" while "1+1" is unchanged. A
    // negative number such as "-5" gets the mark as well.
    if (!text.empty() && std::string("=+-@\t\r").find(text[0]) != std::string::npos)
        text.insert(0, 1, '\'');
    // Room for the worst case, where each character is a quote mark and is doubled, plus the two
    // enclosing ones. A three-character a"b gets 8 bytes and needs 6; the resize to csv_write's
    // return value cuts off the rest.
    std::string quoted(text.size() * 2 + 2, '\0');
    quoted.resize(csv_write(&quoted[0], quoted.size(), text.data(), text.size()));
    return quoted;
}

bool TrailStores(SqlStore& store, size_t limit, std::vector<std::string>& stores, std::string& error)
{
    // Names from an earlier call are dropped first. Rows are added as they arrive, so after a
    // failure the list may hold some of the names.
    stores.clear();
    return store.Select("SELECT DISTINCT store FROM kestrel_lookups ORDER BY store" + LimitClause(limit), {},
                        [&](const SqlStore::Row& row) { stores.push_back(row.empty() ? std::string() : row[0]); },
                        error);
}

bool WriteReport(SqlStore& store, const ReportSettings& settings, std::ostream& out, std::string& error)
{
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // An untilMs of 0 means now. A second is added because the span's end is excluded, and a
    // lookup logged at this very moment would otherwise be left out. A sinceMs of 0 is the start
    // of 1970, shown in the heading as "the first row".
    Span span{UtcText(settings.sinceMs), UtcText(settings.untilMs ? settings.untilMs : now + 1000), settings.store};
    // The heading is for the text form only; in CSV it would be a line that fits no section's
    // columns.
    if (!settings.csv) {
        const auto local = [](int64_t ms) {
            return ms ? LocalFromUtc(UtcText(ms)) : std::string("the first row");
        };
        out << "kestrel-pricedb report: lookups from " << local(settings.sinceMs) << " until "
            << (settings.untilMs ? local(settings.untilMs) : std::string("now")) << " (local time)"
            << (settings.store.empty() ? std::string() : ", store " + Readable(settings.store)) << "\n\n";
    }
    const std::vector<std::string>& sections = settings.sections.empty() ? DefaultReportSections() : settings.sections;
    // Sections are written in the order asked for, each as soon as it is ready. When one fails,
    // those before it are already in out, but nothing of the failed one is.
    for (const std::string& section : sections) {
        Table rows;
        bool fine;
        if (section == "not-found") {
            fine = NotFound(store, span, settings, rows, error);
            if (fine)
                Write(out, "not-found", {"code", "scans", "devices", "first", "last"}, rows, settings.csv,
                      "every code scanned was found");
        } else if (section == "top") {
            fine = Top(store, span, settings, rows, error);
            if (fine)
                Write(out, "top", {"code", "lookups", "last outcome", "last", "text last shown"}, rows, settings.csv,
                      "no lookups");
        } else if (section == "devices") {
            fine = Devices(store, span, settings, rows, error);
            if (fine)
                Write(out, "devices", {"device", "scans", "found", "not found", "errors", "cached", "last scan"}, rows,
                      settings.csv, "no lookups");
        } else if (section == "outages") {
            fine = Outages(store, span, settings, rows, error);
            if (fine)
                Write(out, "outages", {"from", "until", "length", "lookups", "cause"}, rows, settings.csv,
                      "no lookup got the error text");
        } else if (section == "stores") {
            fine = Stores(store, span, settings, rows, error);
            if (fine)
                Write(out, "stores", {"store", "lookups", "found", "not found", "errors", "cached", "outages", "last"},
                      rows, settings.csv, "no lookups");
        } else {
            // An unknown name is noticed only when its turn comes, after the sections before it
            // have been written.
            error = "no section '" + section + "' (not-found, top, devices, outages, stores)";
            return false;
        }
        if (!fine)
            return false;
    }
    return true;
}
