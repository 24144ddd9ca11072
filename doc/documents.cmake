# What ships beside the executable: the manual page and the changelog, each
# made from its one source and compressed as Debian expects. Included from
# the top CMakeLists.txt.
set(doc_dir "${CMAKE_CURRENT_LIST_DIR}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${doc_dir}/changelog" "${PROJECT_SOURCE_DIR}/LICENSE")
find_program(VORN_DEMO_GZIP gzip REQUIRED)

# Seconds since 1970 for a date of the changelog's form (RFC 5322:
# "Wed, 16 Dec 2026 09:00:00 +0000"), by the days-from-civil rule, so that
# no particular date tool is needed.
function(vorn_demo_epoch_of text result)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  if(NOT text MATCHES "^[A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9]+):([0-9]+):([0-9]+) ([-+])([0-9][0-9])([0-9][0-9])$")
    message(FATAL_ERROR "doc/changelog: '${text}' is not a date such as 'Wed, 16 Dec 2026 09:00:00 +0000'")
  endif()
  # Each match copied before another regular expression overwrites them;
  # leading zeros dropped, which would read as octal.
  set(fields day month_name year hour minute second sign offset_hours offset_minutes)
  set(index 0)
  foreach(field IN LISTS fields)
    math(EXPR index "${index} + 1")
    set(${field} "${CMAKE_MATCH_${index}}")
  endforeach()
  foreach(field IN LISTS fields)
    string(REGEX REPLACE "^0+(.)" "\\1" ${field} "${${field}}")
  endforeach()
  list(FIND months "${month_name}" month)
  if(month LESS 0)
    message(FATAL_ERROR "doc/changelog: '${text}' names no month")
  endif()
  # Months counted from March (0) so that the leap day comes last in a year.
  if(month LESS 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 10")
  else()
    math(EXPR month "${month} - 2")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  math(EXPR seconds "${days} * 86400 + ${hour} * 3600 + ${minute} * 60 + ${second}")
  # The offset is how far local time runs ahead of UTC.
  math(EXPR seconds "${seconds} ${sign}- (${offset_hours} * 3600 + ${offset_minutes} * 60)")
  set(${result} ${seconds} PARENT_SCOPE)
endfunction()

# The release: the changelog's newest entry gives its date and maintainer.
file(STRINGS "${doc_dir}/changelog" changelog_lines)
list(GET changelog_lines 0 release_heading)
string(REGEX MATCH "^vorn-demo \\(([^)]+)\\)" _ "${release_heading}")
set(release_version "${CMAKE_MATCH_1}")
list(FILTER changelog_lines INCLUDE REGEX "^ -- ")
list(GET changelog_lines 0 release_trailer)
if(NOT release_trailer MATCHES "^ -- (.+ <[^>]+>)  (.+)$")
  message(FATAL_ERROR "doc/changelog: the newest entry has no ' -- name <address>  date' line")
endif()
set(release_maintainer "${CMAKE_MATCH_1}")
vorn_demo_epoch_of("${CMAKE_MATCH_2}" VORN_DEMO_RELEASE_EPOCH)
if(NOT release_version STREQUAL PROJECT_VERSION)
  message(WARNING "doc/changelog's newest entry is ${release_version}, main.cpp says ${PROJECT_VERSION}: "
                  "add an entry for the release")
endif()
# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when that is set.
set(caller_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${VORN_DEMO_RELEASE_EPOCH}")
string(TIMESTAMP VORN_DEMO_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP VORN_DEMO_RPM_CHANGELOG_DATE "%a %b %d %Y" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${caller_epoch}")
# The newest entry's items, as an RPM changelog writes them.
file(READ "${doc_dir}/changelog" changelog_text)
string(REGEX MATCH "\n\n(  \\* .*)\n\n -- " _ "${changelog_text}")
string(REGEX REPLACE "(^|\n)  \\* " "\\1- " VORN_DEMO_RPM_CHANGELOG_ITEMS "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n    " "\n  " VORN_DEMO_RPM_CHANGELOG_ITEMS "${VORN_DEMO_RPM_CHANGELOG_ITEMS}")

# The licence, whose holder the manual page names too.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${licence}")
set(copyright_holder "${CMAKE_MATCH_1}")

# The line that the program writes with no arguments, as the page shows it.
set(VORN_DEMO_EMPTY_LINE "VORN client-tool demo ver=${PROJECT_VERSION} args=[]")
string(LENGTH "${VORN_DEMO_EMPTY_LINE}\n" VORN_DEMO_EMPTY_LINE_LENGTH)

configure_file("${doc_dir}/vorn-demo.1.in" vorn-demo.1 @ONLY)
configure_file("${doc_dir}/changelog" changelog COPYONLY)

# gzip -n leaves out the name and time, so that the bytes depend on the text only.
set(compressed "")
foreach(document IN ITEMS vorn-demo.1 changelog)
  add_custom_command(OUTPUT "${document}.gz"
    COMMAND "${VORN_DEMO_GZIP}" -9 -n -k -f "${document}"
    DEPENDS "${PROJECT_BINARY_DIR}/${document}"
    WORKING_DIRECTORY "${PROJECT_BINARY_DIR}"
    VERBATIM)
  list(APPEND compressed "${PROJECT_BINARY_DIR}/${document}.gz")
endforeach()
add_custom_target(documents ALL DEPENDS ${compressed})

install(FILES "${PROJECT_BINARY_DIR}/vorn-demo.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT program)
install(FILES "${PROJECT_BINARY_DIR}/changelog.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
        COMPONENT debian EXCLUDE_FROM_ALL)
