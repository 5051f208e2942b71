/*
 * Makes one plain HTTP exchange over a loopback TCP connection, reading until the listener closes,
 * and then picks the reply apart by text search. Scrape joins the two halves for metrics.
 */
#include "tests/support/Http.h"

#include "tests/support/Tcp.h"

#include <cstdlib>

std::string Http(int port, const std::string& request, int ms)
{
    TcpClient client(port);
    client.Send(request);
    client.WaitClosed(ms);
    return client.Pending();
}

std::string HttpBody(const std::string& reply)
{
    const size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

std::string HttpHeader(const std::string& reply, const std::string& name)
{
    const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
    const std::string wanted = "\r\n" + name + ": ";
    const size_t at = head.find(wanted);
    if (at == std::string::npos)
        return std::string();
    const size_t from = at + wanted.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

int HttpStatus(const std::string& reply)
{
    const auto space = reply.find(' ');
    return reply.compare(0, 5, "HTTP/") == 0 && space != std::string::npos ? std::atoi(reply.c_str() + space + 1) : 0;
}

std::string Scrape(int port)
{
    return HttpBody(Http(port, "GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n"));
}

double Sample(const std::string& scrape, const std::string& series)
{
    const std::string start = "\n" + series + " ";
    // The added newline lets the first line match too, and shifts offsets by one. With scrape "up
    // 1" and series "up", at is 0 and start has 4 characters, so the number is read at 0 + 4 - 1 =
    // 3.
    const auto at = ("\n" + scrape).find(start);
    return at == std::string::npos ? -1 : std::atof(scrape.c_str() + at + start.size() - 1);
}
