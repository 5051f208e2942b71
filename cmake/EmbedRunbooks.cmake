# Writes the runbooks as a C++ header: README.md's section "When an alert
# fires" and the chain's alert sections (from "### KestrelChain..." to the end
# of "A chain of stores"), as Markdown; the status listener serves them as HTML.
#   cmake -DREADME=README.md -DOUTPUT=file.h -P EmbedRunbooks.cmake
file(READ "${README}" readme)
# The text from the line that starts with first to the next "## " heading.
function(section first out)
  string(FIND "${readme}" "\n${first}" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "README.md has no line \"${first}\"")
  endif()
  math(EXPR start "${start} + 1")
  string(SUBSTRING "${readme}" ${start} -1 rest)
  string(FIND "${rest}" "\n## " end)
  string(SUBSTRING "${rest}" 0 ${end} part)
  set(${out} "${part}\n" PARENT_SCOPE)
endfunction()
section("## When an alert fires\n" shop)
section("### KestrelChainStoreUnreachable\n" chain)
set(text "${shop}\n${chain}")
if(text MATCHES "\\)KRUNBOOKS\"")
  message(FATAL_ERROR "the runbooks hold the raw string's end")
endif()
set(header "// Generated from README.md by cmake/EmbedRunbooks.cmake: do not edit.\n#pragma once\n\n")
string(APPEND header "namespace runbooks {\nconstexpr char markdown[] = R\"KRUNBOOKS(${text})KRUNBOOKS\";\n}  // namespace runbooks\n")
file(WRITE "${OUTPUT}.new" "${header}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
