// kestrel-pricedb: a demo price database application. It connects to
// kestrel's database port as a client (again and again when kestrel
// restarts), answers each request with the item's description and price
// from an SQLite file, and can broadcast a text to every device.
#include "tools/Net.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const usage =
    "usage: kestrel-pricedb [options]\n"
    "A demo price database for kestrel: connects to kestrel's database port, answers\n"
    "every scan with the item's description and price, and logs each lookup.\n"
    "\n"
    "  --host HOST        kestrel's host (default localhost)\n"
    "  --port PORT        kestrel's database port (default 4701)\n"
    "  --db FILE          the SQLite price file (default prices.db); made with a few\n"
    "                     sample items when it does not exist\n"
    "  --import FILE.csv  load items from lines of code,description,price, then go on\n"
    "  --broadcast TEXT   once connected, show TEXT on every device\n"
    "  --once             end when the connection to kestrel ends, instead of\n"
    "                     connecting again\n"
    "  --help             this text\n"
    "\n"
    "Lines typed on standard input while it runs are broadcast to every device.\n";

// Display escapes as the devices know them (the offline text uses the same).
const std::string clearScreen = "\x1b%";
const std::string line0 = "\x1b'00";
const std::string line1 = "\x1b'01\n";

struct Options {
    std::string host = "localhost";
    int port = 4701;
    std::string db = "prices.db";
    std::string import;
    std::string broadcast;
    bool once = false;
};

void Log(const std::string& text)
{
    char when[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(when, sizeof when, "%H:%M:%S", std::localtime(&now));
    std::printf("%s: %s\n", when, text.c_str());
    std::fflush(stdout);
}

class PriceFile {
public:
    explicit PriceFile(const std::string& path)
    {
        const bool fresh = access(path.c_str(), F_OK) != 0;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
            std::fprintf(stderr, "kestrel-pricedb: cannot open %s: %s\n", path.c_str(), sqlite3_errmsg(db));
            std::exit(1);
        }
        Exec("CREATE TABLE IF NOT EXISTS items (code TEXT PRIMARY KEY, description TEXT NOT NULL, price TEXT NOT NULL)");
        if (fresh) {
            const char* const samples[][3] = {
                {"4006381333931", "Pencil HB", "0.99"},   {"5000112637922", "Cola 0.5 l", "1.29"},
                {"4311501629120", "Coffee 500 g", "5.49"}, {"8710398501236", "Tea 20 bags", "2.19"},
                {"123", "Demo item", "4.99"},
            };
            for (const auto& item : samples)
                Put(item[0], item[1], item[2]);
            Log("made " + path + " with " + std::to_string(sizeof samples / sizeof *samples) + " sample items");
        }
    }
    ~PriceFile() { sqlite3_close(db); }

    void Put(const std::string& code, const std::string& description, const std::string& price)
    {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO items (code, description, price) VALUES (?1, ?2, ?3)", -1,
                           &statement, nullptr);
        sqlite3_bind_text(statement, 1, code.data(), static_cast<int>(code.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, description.data(), static_cast<int>(description.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 3, price.data(), static_cast<int>(price.size()), SQLITE_TRANSIENT);
        sqlite3_step(statement);
        sqlite3_finalize(statement);
    }

    // The code reaches SQL only as a bound parameter.
    bool Find(const std::string& code, std::string& description, std::string& price)
    {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT description, price FROM items WHERE code = ?1", -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, code.data(), static_cast<int>(code.size()), SQLITE_TRANSIENT);
        const bool found = sqlite3_step(statement) == SQLITE_ROW;
        if (found) {
            description = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            price = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
        }
        sqlite3_finalize(statement);
        return found;
    }

    size_t Import(const std::string& csv)
    {
        std::ifstream in(csv);
        if (!in) {
            std::fprintf(stderr, "kestrel-pricedb: cannot read %s\n", csv.c_str());
            std::exit(1);
        }
        size_t count = 0;
        Exec("BEGIN");
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const auto first = line.find(',');
            const auto last = line.rfind(',');
            if (first == std::string::npos || first == last)
                continue;  // not code,description,price
            Put(line.substr(0, first), line.substr(first + 1, last - first - 1), line.substr(last + 1));
            ++count;
        }
        Exec("COMMIT");
        return count;
    }

private:
    void Exec(const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

    sqlite3* db = nullptr;
};

// The value of name= in the options of a request's opening tag.
std::string Option(const std::string& options, const std::string& name)
{
    const auto at = options.find(" " + name + "=");
    if (at == std::string::npos)
        return std::string();
    const auto begin = at + name.size() + 2;
    const auto end = options.find(' ', begin);
    return options.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Answers every whole request in buffer; what is left waits for more bytes.
std::string Answer(std::string& buffer, PriceFile& prices)
{
    std::string replies;
    for (;;) {
        const auto begin = buffer.find("<request");
        if (begin == std::string::npos) {
            buffer.clear();
            break;
        }
        const auto close = buffer.find('>', begin);
        const auto end = close == std::string::npos ? close : buffer.find("</request>", close);
        if (end == std::string::npos) {
            buffer.erase(0, begin);
            break;
        }
        const std::string options = buffer.substr(begin + 8, close - begin - 8);
        const std::string code = buffer.substr(close + 1, end - close - 1);
        buffer.erase(0, end + 10);
        const std::string id = Option(options, "id");
        std::string description, price;
        std::string body;
        if (prices.Find(code, description, price)) {
            Log("lookup " + code + " from " + id + ": " + description + " " + price);
            body = clearScreen + line0 + description + line1 + price;
        } else {
            Log("lookup " + code + " from " + id + ": not found");
            body = clearScreen + line0 + "not found" + line1 + code;
        }
        replies += (id.empty() ? "<data>" : "<data id=" + id + ">") + body + "</data>";
    }
    return replies;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char*) { return std::string(OptionValue(argc, argv, i, "kestrel-pricedb")); };
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else if (arg == "--host") {
            options.host = value("--host");
        } else if (arg == "--port") {
            options.port = std::atoi(value("--port").c_str());
        } else if (arg == "--db") {
            options.db = value("--db");
        } else if (arg == "--import") {
            options.import = value("--import");
        } else if (arg == "--broadcast") {
            options.broadcast = value("--broadcast");
        } else if (arg == "--once") {
            options.once = true;
        } else {
            std::fprintf(stderr, "kestrel-pricedb: unknown argument %s (see --help)\n", arg.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 2;
    PriceFile prices(options.db);
    if (!options.import.empty())
        Log("imported " + std::to_string(prices.Import(options.import)) + " items from " + options.import);

    bool inputOpen = true;
    std::string typed;
    bool announced = false;
    for (;;) {
        const int fd = ConnectTo(options.host, options.port);
        if (fd < 0) {
            if (!announced)
                Log("waiting for kestrel at " + options.host + ":" + std::to_string(options.port));
            announced = true;
            if (options.once)
                return 1;
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        announced = false;
        Log("connected to kestrel at " + options.host + ":" + std::to_string(options.port));
        if (!options.broadcast.empty())
            SendAll(fd, "<bc>" + options.broadcast + "</bc>");
        std::string buffer;
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
            if (poll(fds, 2, 1000) <= 0)
                continue;
            if (fds[1].revents) {
                char bytes[4096];
                const ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
                if (got <= 0) {
                    inputOpen = false;
                } else {
                    typed.append(bytes, static_cast<size_t>(got));
                    for (std::string::size_type end; (end = typed.find('\n')) != std::string::npos;) {
                        const std::string text = typed.substr(0, end);
                        typed.erase(0, end + 1);
                        if (!text.empty()) {
                            SendAll(fd, "<bc>" + text + "</bc>");
                            Log("broadcast " + text);
                        }
                    }
                }
            }
            if (fds[0].revents) {
                char bytes[65536];
                const ssize_t got = recv(fd, bytes, sizeof bytes, 0);
                if (got <= 0)
                    break;
                buffer.append(bytes, static_cast<size_t>(got));
                const std::string replies = Answer(buffer, prices);
                if (!replies.empty() && !SendAll(fd, replies))
                    break;
            }
        }
        close(fd);
        Log("kestrel closed the connection");
        if (options.once)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}
