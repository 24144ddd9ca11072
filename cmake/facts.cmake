# The project's facts that more than one part of the build needs, each read
# from its one home: the processors (processors.txt), the Debian packages by
# need (debian-packages.txt), the release's metadata (doc/changelog, through
# dpkg-parsechangelog) and the names of the release's files. Every function
# returns what it finds in the variables its caller names.
include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/format-time.cmake")
set(facts_dir "${CMAKE_CURRENT_LIST_DIR}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${facts_dir}/processors.txt" "${facts_dir}/debian-packages.txt")

# The lines of a table file, comments and blank lines left out, each of its
# words separated by "|".
function(vorn_demo_table file result)
  file(STRINGS "${facts_dir}/${file}" lines REGEX "^[^#]")
  set(rows "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "[ \t]+" ";" words "${line}")
    list(JOIN words "|" row)
    list(APPEND rows "${row}")
  endforeach()
  set(${result} "${rows}" PARENT_SCOPE)
endfunction()

# The Debian packages of `need` (build, test, release, bench or ci).
function(vorn_demo_debian_packages need result)
  vorn_demo_table(debian-packages.txt rows)
  foreach(row IN LISTS rows)
    string(REPLACE "|" ";" words "${row}")
    list(POP_FRONT words name)
    if(name STREQUAL need)
      list(JOIN words " " packages)
      set(${result} "${packages}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "cmake/debian-packages.txt has no line for '${need}'")
endfunction()

# Every processor of the table, in its order.
function(vorn_demo_processors result)
  vorn_demo_table(processors.txt rows)
  list(TRANSFORM rows REPLACE "[|].*" "")
  set(${result} "${rows}" PARENT_SCOPE)
endfunction()

# The table's line for `processor`, as <prefix>_TRIPLE, _DEBIAN, _RPM, _QEMU,
# _LINKER, _FLAGS (a list, maybe empty), _PLATFORM and _PACKAGES (every
# Debian package it needs on this host). A
# processor that is not in the table stops configure, naming those that are.
function(vorn_demo_processor processor prefix)
  vorn_demo_table(processors.txt rows)
  foreach(row IN LISTS rows)
    string(REPLACE "|" ";" words "${row}")
    list(GET words 0 name)
    if(NOT name STREQUAL processor)
      continue()
    endif()
    set(index 1)
    foreach(field IN ITEMS TRIPLE DEBIAN RPM QEMU LINKER FLAGS PLATFORM)
      list(GET words ${index} value)
      set(${prefix}_${field} "${value}" PARENT_SCOPE)
      math(EXPR index "${index} + 1")
    endforeach()
    list(GET words 6 flags)
    if(flags STREQUAL "-")
      set(${prefix}_FLAGS "" PARENT_SCOPE)
    else()
      string(REPLACE "," ";" flags "${flags}")
      set(${prefix}_FLAGS "${flags}" PARENT_SCOPE)
    endif()
    list(GET words 2 debian)
    list(SUBLIST words 8 -1 extra)
    list(REMOVE_ITEM extra "-")
    set(packages "musl-dev:${debian}" ${extra})
    if(NOT processor STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
      list(APPEND packages qemu-user-static)
    endif()
    list(JOIN packages " " packages)
    set(${prefix}_PACKAGES "${packages}" PARENT_SCOPE)
    return()
  endforeach()
  vorn_demo_processors(known)
  list(JOIN known ", " known)
  message(FATAL_ERROR "vorn-demo is built for one of ${known} (cmake/processors.txt), not for '${processor}'")
endfunction()

# What runs an executable for `processor` here: nothing for the host's own
# processor, else qemu-user as the table names it, or empty where it is not
# installed.
function(vorn_demo_emulator processor result)
  set(${result} "" PARENT_SCOPE)
  if(NOT processor STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
    vorn_demo_processor(${processor} emulated)
    find_program(VORN_DEMO_QEMU_${emulated_QEMU} NAMES "qemu-${emulated_QEMU}-static" "qemu-${emulated_QEMU}")
    if(VORN_DEMO_QEMU_${emulated_QEMU})
      set(${result} "${VORN_DEMO_QEMU_${emulated_QEMU}}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# The newest entry of doc/changelog, through dpkg-parsechangelog: its
# version, maintainer and time (<prefix>_VERSION, _MAINTAINER, _EPOCH), the
# day as the manual page shows it (_DAY) and the entry (_CHANGES: its heading,
# a line ".", its items). _EPOCH is the release's date, and so the date of every file
# in the packages and tarballs unless SOURCE_DATE_EPOCH says otherwise.
function(vorn_demo_changelog prefix)
  set(changelog "${PROJECT_SOURCE_DIR}/doc/changelog")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${changelog}")
  find_program(VORN_DEMO_PARSECHANGELOG dpkg-parsechangelog)
  if(NOT VORN_DEMO_PARSECHANGELOG)
    vorn_demo_debian_packages(build packages)
    message(FATAL_ERROR "dpkg-parsechangelog (dpkg-dev) reads doc/changelog. On Debian 12: apt-get install ${packages}")
  endif()
  foreach(field IN ITEMS Version Maintainer Timestamp Changes)
    execute_process(COMMAND "${VORN_DEMO_PARSECHANGELOG}" -l "${changelog}" -S ${field}
      OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(${field} "${value}")
  endforeach()
  vorn_demo_format_time("${Timestamp}" "%Y-%m-%d" day)
  set(${prefix}_VERSION "${Version}" PARENT_SCOPE)
  set(${prefix}_MAINTAINER "${Maintainer}" PARENT_SCOPE)
  set(${prefix}_EPOCH "${Timestamp}" PARENT_SCOPE)
  set(${prefix}_DAY "${day}" PARENT_SCOPE)
  set(${prefix}_CHANGES "${Changes}" PARENT_SCOPE)
endfunction()

# The names of the release's files for `processor`: the Debian package
# (<prefix>_DEB), the RPM package (_RPM) and the binary tarball's folder
# (_BINARIES, the tarball being _BINARIES.tar.gz).
function(vorn_demo_release_files processor prefix)
  vorn_demo_processor(${processor} named)
  set(${prefix}_DEB "${PROJECT_NAME}_${PROJECT_VERSION}_${named_DEBIAN}.deb" PARENT_SCOPE)
  set(${prefix}_RPM "${PROJECT_NAME}-${PROJECT_VERSION}-1.${named_RPM}.rpm" PARENT_SCOPE)
  set(${prefix}_BINARIES "${PROJECT_NAME}-${PROJECT_VERSION}-${processor}-linux" PARENT_SCOPE)
endfunction()
