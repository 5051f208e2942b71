# CPack's post-build script: each package it made, packed again by
# normalize-deb.sh (reproducible, its md5sums naming installed paths).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${CPACK_KESTREL_SOURCE_DATE_EPOCH}
                          ${CPACK_KESTREL_NORMALIZE_DEB} ${package}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "normalize-deb.sh failed for ${package}")
  endif()
endforeach()
