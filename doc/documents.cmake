# What ships beside the executable: the manual page and the changelog, each
# made from its one source and compressed as Debian expects.
#
#   vorn_demo_documents(LINE_HEAD <what every line starts with> DAY <the release's day>)
include_guard(GLOBAL)
set(doc_dir "${CMAKE_CURRENT_LIST_DIR}")

function(vorn_demo_documents)
  cmake_parse_arguments(PARSE_ARGV 0 documents "" "LINE_HEAD;DAY" "")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")
  find_program(VORN_DEMO_GZIP gzip REQUIRED)

  # What the page shows: the release's day, the holder of the licence, and
  # the line that the program writes with no arguments.
  set(VORN_DEMO_RELEASE_DATE "${documents_DAY}")
  file(READ "${PROJECT_SOURCE_DIR}/LICENSE" licence)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${licence}")
  set(copyright_holder "${CMAKE_MATCH_1}")
  set(VORN_DEMO_EMPTY_LINE "${documents_LINE_HEAD}]")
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
endfunction()
