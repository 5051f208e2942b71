// The device's own answer at the start of a code line: the answer it gave
// when it was identified, once or more (a poll's, or late answers to asks
// that crossed on a slow or lossy link), before a code scanned right behind
// them. They are answers, not part of the code.
#pragma once

#include <cstddef>
#include <string>

// How many bytes at the start of line are answer, repeated (0: none, or no answer known).
inline size_t AnswersAtStart(const std::string& line, const std::string& answer)
{
    size_t answers = 0;
    if (answer.empty())
        return 0;
    while (line.compare(answers, answer.size(), answer) == 0)
        answers += answer.size();
    return answers;
}
