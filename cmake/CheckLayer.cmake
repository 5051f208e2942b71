# Fails when a source of one layer includes a project header of a folder
# that layer may not use (a layer above it, or a room beside it).
#   cmake -DLAYER=NAME -DALLOWED="base;net" -DSOURCES="a.cpp;a.h" -DSTAMP=file -P CheckLayer.cmake
set(bad "")
foreach(source IN LISTS SOURCES)
  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]*)\".*" "\\1" header "${line}")
    string(REGEX MATCH "^[^/]+" folder "${header}")
    if(NOT header MATCHES "/")
      continue()  # a header beside the source
    endif()
    list(FIND ALLOWED "${folder}" at)
    if(at EQUAL -1)
      string(APPEND bad "  ${source}: #include \"${header}\"\n")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "The ${LAYER} layer may include only ${ALLOWED}; these reach elsewhere:\n${bad}")
endif()
file(WRITE "${STAMP}" "")
