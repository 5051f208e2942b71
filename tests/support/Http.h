// One HTTP exchange as a test makes it with a listener of kestrel's or the
// bridge's (the metrics, the status page), and the parts of its reply.
#pragma once

#include <string>

// The whole reply (empty when the listener closed without one), read until it closes, within ms.
std::string Http(int port, const std::string& request, int ms = 5000);
// The reply's body, or empty.
std::string HttpBody(const std::string& reply);
// The value of a header (the first of that name), empty when absent.
std::string HttpHeader(const std::string& reply, const std::string& name);
// The status code of a reply; 0 when there is none.
int HttpStatus(const std::string& reply);
// One scrape of /metrics: the body, or empty.
std::string Scrape(int port);
// The value of the sample whose name and labels are exactly series; -1 when absent.
double Sample(const std::string& scrape, const std::string& series);
