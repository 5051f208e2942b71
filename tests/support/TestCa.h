// Certificates for the TLS tests, made with openssl in a folder of the
// test's: a CA, a server certificate it signed for 127.0.0.1 and localhost
// (and a second one, "localhost-2", for a certificate replaced while a listener runs), a
// client certificate it signed, and a second CA with a client certificate
// of its own, which the first CA's listeners must refuse.
#pragma once

#include <cstdlib>
#include <string>

struct TestCa {
    bool made = false;
    std::string ca, otherCa, cert, key, cert2, key2, clientCert, clientKey, otherClientCert, otherClientKey;
    explicit TestCa(const std::string& dir)
    {
        ca = dir + "/ca.crt";
        otherCa = dir + "/other-ca.crt";
        cert = dir + "/server.crt";
        key = dir + "/server.key";
        cert2 = dir + "/server2.crt";
        key2 = dir + "/server2.key";
        clientCert = dir + "/client.crt";
        clientKey = dir + "/client.key";
        otherClientCert = dir + "/other-client.crt";
        otherClientKey = dir + "/other-client.key";
        const std::string d = "'" + dir + "'";
        const std::string script =
            "cd " + d + " && "
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kestrel-test-ca -keyout ca.key -out ca.crt && "
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=another-ca -keyout other-ca.key -out other-ca.crt && "
            "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' >server.ext && "
            "for name in server server2; do "
            "openssl req -newkey rsa:2048 -nodes -subj /CN=$([ $name = server ] && echo localhost || echo localhost-2) "
            "-keyout $name.key -out $name.csr && "
            "openssl x509 -req -in $name.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext "
            "-out $name.crt || exit 1; done && "
            "openssl req -newkey rsa:2048 -nodes -subj /CN=prometheus -keyout client.key -out client.csr && "
            "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out client.crt && "
            "openssl req -newkey rsa:2048 -nodes -subj /CN=intruder -keyout other-client.key -out other-client.csr && "
            "openssl x509 -req -in other-client.csr -CA other-ca.crt -CAkey other-ca.key -CAcreateserial -days 2 "
            "-out other-client.crt && chmod 644 ca.crt other-ca.crt server.crt server2.crt";
        made = std::system(("(" + script + ") >" + d + "/openssl.log 2>&1").c_str()) == 0;
    }
};
