# Read by cpack (CPACK_PROJECT_CONFIG_FILE): the Depends of the Debian package is what
# dpkg-shlibdeps finds for the built program, one entry per library, with libcurl raised
# to the release whose options the probes set. dpkg-shlibdeps sees the functions a
# program calls, and every libcurl function vetra calls is years older than options such
# as CURLOPT_QUICK_EXIT, which an older libcurl refuses without a word.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
# cpack builds what is out of date only after this file, so the program is brought up to
# date here first: its libraries are the ones to read.
execute_process(COMMAND "${CPACK_VETRA_CMAKE}" --build "${CPACK_VETRA_BUILD_DIR}" --target vetra
                OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building vetra failed:\n${log}")
endif()
find_program(VETRA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT VETRA_DPKG_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps is missing: scripts/install-deps.sh package")
endif()

# dpkg-shlibdeps wants a source package around it: an empty debian/control will do.
set(scratch "${CPACK_PACKAGE_DIRECTORY}/_vetra_shlibdeps")
file(REMOVE_RECURSE "${scratch}")
file(WRITE "${scratch}/debian/control" "")
execute_process(COMMAND "${VETRA_DPKG_SHLIBDEPS}" -O "${CPACK_VETRA_PROGRAM}"
                WORKING_DIRECTORY "${scratch}"
                OUTPUT_VARIABLE found ERROR_VARIABLE complaints RESULT_VARIABLE status
                OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${scratch}")
if(NOT status EQUAL 0 OR NOT found MATCHES "^shlibs:Depends=(.+)$")
  message(FATAL_ERROR "dpkg-shlibdeps failed on ${CPACK_VETRA_PROGRAM}:\n${complaints}")
endif()

string(REPLACE ", " ";" entries "${CMAKE_MATCH_1}")
set(depends "")
foreach(entry IN LISTS entries)
  if(entry MATCHES "^(libcurl[^ ]*)( \\(>= ([^)]+)\\))?$"
     AND (NOT CMAKE_MATCH_3 OR CMAKE_MATCH_3 VERSION_LESS CPACK_VETRA_CURL_MIN))
    set(entry "${CMAKE_MATCH_1} (>= ${CPACK_VETRA_CURL_MIN})")
  endif()
  list(APPEND depends "${entry}")
endforeach()
list(JOIN depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
