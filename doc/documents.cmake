# What ships beside the executable: the manual page, the changelog and the
# copyright file, each made from its one source and compressed as Debian
# expects. Included from the top CMakeLists.txt.
set(doc_dir "${CMAKE_CURRENT_LIST_DIR}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${doc_dir}/changelog" "${PROJECT_SOURCE_DIR}/LICENSE")
find_program(VORN_DEMO_GZIP gzip REQUIRED)
find_program(VORN_DEMO_DATE date REQUIRED)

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
set(release_date_text "${CMAKE_MATCH_2}")
if(NOT release_version STREQUAL PROJECT_VERSION)
  message(WARNING "doc/changelog's newest entry is ${release_version}, main.cpp says ${PROJECT_VERSION}: "
                  "add an entry for the release")
endif()
foreach(format IN ITEMS "%s" "%Y-%m-%d")
  execute_process(COMMAND "${VORN_DEMO_DATE}" -u -d "${release_date_text}" "+${format}"
                  OUTPUT_VARIABLE formatted OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND release_dates "${formatted}")
endforeach()
list(GET release_dates 0 VORN_DEMO_RELEASE_EPOCH)
list(GET release_dates 1 VORN_DEMO_RELEASE_DATE)

# The copyright file in Debian's machine-readable format, its licence text
# taken from LICENSE: the holder line, and the permission text indented one
# space with " ." for each empty line.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${licence}")
set(copyright_holder "${CMAKE_MATCH_1}")
string(FIND "${licence}" "Permission is hereby granted" permission_start)
string(SUBSTRING "${licence}" ${permission_start} -1 expat_text)
string(STRIP "${expat_text}" expat_text)
string(REPLACE "\n\n" "\n.\n" expat_text "${expat_text}")
string(REPLACE "\n" "\n " expat_text " ${expat_text}")
configure_file("${doc_dir}/copyright.in" copyright @ONLY)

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

install(FILES "${PROJECT_BINARY_DIR}/vorn-demo.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${PROJECT_BINARY_DIR}/copyright" "${PROJECT_BINARY_DIR}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
