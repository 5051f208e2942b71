// The runbooks: what to do when a shipped alert fires, README's sections as
// one plain HTML page (GET /runbooks of the status listener), each alert a
// heading whose id is its name in lower case (/runbooks#kestreldown), as the
// rules' runbook_url names them. No script, no style from elsewhere.
#pragma once

#include <string>

// The page (made once).
const std::string& RunbooksHtml();
// Markdown as the README writes it (headings, paragraphs, lists, `code`,
// fenced blocks, *emphasis*, [links](...)) made HTML, every other byte escaped.
std::string MarkdownToHtml(const std::string& markdown);
