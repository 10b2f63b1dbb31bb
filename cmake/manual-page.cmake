# Fills in the manual page: its version, and its date, the date of the
# changelog's latest entry, so that the page changes only with the changelog.
#   cmake -DINPUT=doc/line-recorder.1.in -DOUTPUT=line-recorder.1
#         -DCHANGELOG=doc/changelog -DPROJECT_VERSION=1.1 -P manual-page.cmake
file(STRINGS ${CHANGELOG} trailers REGEX "^ -- ")
list(GET trailers 0 latest)
# " -- NAME <ADDRESS>  Tue, 22 Dec 2026 12:00:00 +0000", as Debian writes it.
if(NOT latest MATCHES ">  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    message(FATAL_ERROR "${CHANGELOG}: no date in its latest entry's last line: \"${latest}\"")
endif()
set(day ${CMAKE_MATCH_1})
set(month_name ${CMAKE_MATCH_2})
set(year ${CMAKE_MATCH_3})
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND month_names ${month_name} month)
if(month LESS 0)
    message(FATAL_ERROR "${CHANGELOG}: \"${month_name}\" is not a month")
endif()
math(EXPR month "${month} + 1")
string(LENGTH "${day}" length)
if(length EQUAL 1)
    set(day 0${day})
endif()
if(month LESS 10)
    set(month 0${month})
endif()
set(MANUAL_DATE ${year}-${month}-${day})
configure_file(${INPUT} ${OUTPUT} @ONLY)
