// A device's answer to the identification request, as it comes and as it is
// taken apart: its pieces are gathered until the answer names a model, ends
// a line or reaches the line bound (or until its second is over, which the
// device's loop tells); then the line that names the model is the answer,
// and the whole lines around it (and the start of one after it) are codes
// the device scanned as the ask went out. namesModel says whether a text
// names a model kestrel knows.
// Pure: a value its device's loop holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>

class IdentifyReply {
public:
    using NamesModel = std::function<bool(const std::string&)>;

    explicit IdentifyReply(size_t maxSize_) : maxSize(maxSize_) {}

    // A piece that came; true when the answer is whole now (Take it).
    bool Add(const std::string& piece, const NamesModel& namesModel)
    {
        soFar += piece;
        return namesModel(soFar) || soFar.find_first_of("\r\n") != std::string::npos || soFar.size() >= maxSize;
    }
    // What came so far, as the answer (its window is over, or it is whole); empty again.
    std::string Take()
    {
        std::string taken;
        taken.swap(soFar);
        return taken;
    }

    // The answer in a reply, and the codes around it.
    static void Split(const std::string& reply, const NamesModel& namesModel, std::string& answer, std::string& codes)
    {
        bool found = false;
        for (size_t at = 0; at < reply.size();) {
            const size_t end = reply.find_first_of("\r\n", at);
            const size_t next =
                end == std::string::npos ? reply.size() : std::min(reply.find_first_not_of("\r\n", end), reply.size());
            const std::string line = reply.substr(at, (end == std::string::npos ? reply.size() : end) - at);
            if (!found && namesModel(line)) {
                answer = line;
                found = true;
            } else {
                codes += reply.substr(at, next - at);
            }
            at = next;
        }
        if (!found) {
            // The model's name runs over a line end: the reply is the answer, as ever.
            answer = reply.substr(0, reply.find_first_of("\r\n"));
            codes.clear();
        }
    }

private:
    const size_t maxSize;
    std::string soFar;
};
