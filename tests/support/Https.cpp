/*
 * Makes one TLS exchange per call with a listener on 127.0.0.1. Connect builds the context, the
 * socket and the verified session; Https and ServerCertificateName each call it and then release
 * what it left in their variables. HttpsGet only composes a request and passes it through Https.
 * SpkiHash opens no connection: it reads a certificate file and shares just the Base64 step.
 */
#include "tests/support/Https.h"

#include "protocol/Protocol.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

std::string LastError()
{
    // Takes the oldest entry of this thread's OpenSSL queue and drops the rest, so they cannot
    // turn up in a later message. The preset text stays when the queue is empty.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "no error text";
    if (code)
        ERR_error_string_n(code, text, sizeof text);
    return text;
}

// A connected, verified TLS session; null with why in error.
SSL* Connect(int port, const TlsClientFiles& files, int ms, int& fd, SSL_CTX*& ctx, std::string& error)
{
    // ctx and fd belong to the caller from the moment they are set, also when null is returned; a
    // failed handshake frees only the session here.
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx, files.ca.c_str(), nullptr) != 1) {
        error = "cannot load " + files.ca + ": " + LastError();
        return nullptr;
    }
    if (!files.cert.empty() && (SSL_CTX_use_certificate_file(ctx, files.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
                                SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1)) {
        error = "cannot use " + files.cert + ": " + LastError();
        return nullptr;
    }
    fd = ConnectTo("127.0.0.1", port, files.source);
    if (fd < 0) {
        error = "cannot connect";
        return nullptr;
    }
    // 1500 ms becomes 1 s and 500000 us. Set before SSL_connect, so a silent server cannot block
    // the handshake for good; the limit holds for each socket read or write.
    timeval timeout{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(ctx);
    // Chain verification alone does not look at the address: without this, a certificate the same
    // CA issued for another host would pass.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
        error = "handshake failed: " + LastError();
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

std::string Base64(const std::string& bytes)
{
    // Four characters for each started group of three bytes, and one for the terminating zero
    // EVP_EncodeBlock writes: 32 bytes need 4 * 11 + 1 = 45, and n is 44.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

}  // namespace

std::string Https(int port, const std::string& request, const TlsClientFiles& files, std::string* error, int ms)
{
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    std::string why, reply;
    if (SSL* ssl = Connect(port, files, ms, fd, ctx, why)) {
        if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
            char buffer[16384];
            for (;;) {
                // A close, an error and a time-out all end the loop; what was read before stays in
                // the reply.
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                reply.append(buffer, static_cast<size_t>(n));
            }
            // With TLS 1.3 a refused client certificate is told after the handshake, at the first read.
            if (reply.empty())
                why = "no reply: " + LastError();
        } else {
            why = "cannot send: " + LastError();
        }
        SSL_free(ssl);
    }
    ERR_clear_error();
    // SSL_set_fd leaves the socket with the caller, so SSL_free has not closed it.
    if (fd >= 0)
        close(fd);
    SSL_CTX_free(ctx);
    if (error)
        *error = why;
    return reply;
}

std::string HttpsGet(int port, const std::string& path, const TlsClientFiles& files, const std::string& user,
                     const std::string& password, std::string* error)
{
    // Https reads until the server closes, so the request asks it not to keep the connection open.
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!user.empty())
        request += "Authorization: Basic " + Base64(user + ":" + password) + "\r\n";
    return Https(port, request + "\r\n", files, error);
}

std::string ServerCertificateName(int port, const TlsClientFiles& files)
{
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    std::string why, name;
    if (SSL* ssl = Connect(port, files, 5000, fd, ctx, why)) {
        if (X509* cert = SSL_get1_peer_certificate(ssl)) {
            char text[256] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof text);
            name = text;
            X509_free(cert);
        }
        SSL_free(ssl);
    }
    if (fd >= 0)
        close(fd);
    SSL_CTX_free(ctx);
    return name;
}

std::string SpkiHash(const std::string& certFile)
{
    FILE* file = std::fopen(certFile.c_str(), "r");
    if (!file)
        return std::string();
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!cert)
        return std::string();
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer, hence OPENSSL_free. The hash covers the whole
    // encoded key structure, algorithm included, not the bare key bits.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    unsigned char digest[32];
    SHA256(der, static_cast<size_t>(length), digest);
    OPENSSL_free(der);
    X509_free(cert);
    return Base64(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}
