// What a mysql:// address's parameters ask of Connector/C before it
// connects: the socket, and TLS (ssl-mode, ssl-ca, ssl-cert, ssl-key), for
// the lookups' connections and the audit trail's alike.
#pragma once

#include "pricedb/Text.h"

#include <mysql.h>

#include <string>

// Sets the TLS options on connection; returns the socket path ("" for TCP).
// ssl-mode: disabled (no TLS), required (TLS, the server not verified),
// verify-ca and verify-identity (TLS, the server's certificate verified
// against ssl-ca, or the system's CAs, and its name: Connector/C checks the
// two together). With ssl-ca and no ssl-mode: verify-identity. No
// parameter: as the library does by default.
inline std::string ApplyMysqlOptions(MYSQL* connection, const DatabaseAddress& address)
{
    std::string socket, mode, ca, cert, key;
    for (const auto& parameter : address.parameters) {
        if (parameter.first == "socket")
            socket = parameter.second;
        else if (parameter.first == "ssl-mode")
            mode = parameter.second;
        else if (parameter.first == "ssl-ca")
            ca = parameter.second;
        else if (parameter.first == "ssl-cert")
            cert = parameter.second;
        else if (parameter.first == "ssl-key")
            key = parameter.second;
    }
    if (mode.empty() && !ca.empty())
        mode = "verify-identity";
    if (!ca.empty())
        mysql_options(connection, MYSQL_OPT_SSL_CA, ca.c_str());
    if (!cert.empty())
        mysql_options(connection, MYSQL_OPT_SSL_CERT, cert.c_str());
    if (!key.empty())
        mysql_options(connection, MYSQL_OPT_SSL_KEY, key.c_str());
    if (!mode.empty()) {
        const my_bool enforce = mode != "disabled";
        const my_bool verify = mode == "verify-ca" || mode == "verify-identity";
        mysql_options(connection, MYSQL_OPT_SSL_ENFORCE, &enforce);
        mysql_options(connection, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    }
    return socket;
}
