// The columns of a MariaDB prepared statement's result, each fetched as text
// into a buffer of its own; a value longer than its buffer is taken whole
// from the row at hand.
#pragma once

#include <mysql.h>

#include <string>
#include <vector>

class MysqlRow {
public:
    explicit MysqlRow(unsigned int count)
        : outputs(count), buffers(count, std::string(256, '\0')), sizes(count), nulls(count), truncated(count)
    {
        for (unsigned int c = 0; c < count; ++c) {
            outputs[c] = MYSQL_BIND();
            outputs[c].buffer_type = MYSQL_TYPE_STRING;
            outputs[c].buffer = &buffers[c][0];
            outputs[c].buffer_length = buffers[c].size();
            outputs[c].length = &sizes[c];
            outputs[c].is_null = &nulls[c];
            outputs[c].error = &truncated[c];
        }
    }
    // Before the fetches: false when the statement does not take the buffers.
    bool Bind(MYSQL_STMT* statement) { return outputs.empty() || mysql_stmt_bind_result(statement, outputs.data()) == 0; }
    // Column c of the row just fetched into value (NULL: empty).
    void Take(MYSQL_STMT* statement, unsigned int c, std::string& value)
    {
        if (nulls[c]) {
            value.clear();
        } else if (truncated[c]) {
            value.assign(sizes[c], '\0');
            MYSQL_BIND whole = outputs[c];
            whole.buffer = &value[0];
            whole.buffer_length = sizes[c];
            mysql_stmt_fetch_column(statement, &whole, c, 0);
        } else {
            value.assign(buffers[c].data(), sizes[c]);
        }
    }

private:
    std::vector<MYSQL_BIND> outputs;
    std::vector<std::string> buffers;
    std::vector<unsigned long> sizes;
    std::vector<my_bool> nulls, truncated;
};
