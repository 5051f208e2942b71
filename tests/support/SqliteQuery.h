// Reads an SQLite file as a test checks it: the rows of sql, their values
// tab-separated (NULL as empty), one row a line.
#pragma once

#include <sqlite3.h>

#include <string>

inline std::string SqliteQuery(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    std::string rows;
    sqlite3_exec(db, sql.c_str(), [](void* out, int n, char** values, char**) {
        auto& text = *static_cast<std::string*>(out);
        for (int i = 0; i < n; ++i)
            text += (i ? "\t" : "") + std::string(values[i] ? values[i] : "");
        text += "\n";
        return 0;
    }, &rows, nullptr);
    sqlite3_close(db);
    return rows;
}
