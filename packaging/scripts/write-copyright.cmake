# Writes the copyright file (Debian's machine-readable format) of the
# executable as it was linked: vorn-demo's own licence, and the copyright
# and licence of each piece of code that the executable holds. Which pieces
# those are comes from the build itself: the linker's map (every object and
# archive member it took in, with the sections it took) and the compiler's
# dependency files (the headers that the program was compiled from). An
# input that no component below claims stops the build, and so does a
# licence that the SPDX table does not know, so that the file never names
# less than the executable holds.
#
#   cmake -DMAP=<linker map> -DDEPENDENCIES=<compiler .d files> -DLICENSE=<LICENSE>
#         -DOUTPUT=<copyright> [-DEXPRESSION=<file>] -P write-copyright.cmake
#
# EXPRESSION, when given, receives the same licences as one SPDX expression,
# for RPM's License tag.
cmake_minimum_required(VERSION 3.25)

# The components that a link may take in: the paths of their files, and
# where their copyright and licence come from. For musl and libc++, the
# copyright file of the Debian package that owns the file: its paragraph
# for the file's source path (the last whose Files match, as Debian's format
# says), found by `source_paths` below. glibc and GCC's runtime have Debian
# copyright files that are not machine-readable, so their lines are typed.
set(components musl libcxx gcc glibc)
set(musl_what "the C library musl")
set(musl_files "^/usr/(lib|include)/[^/]+-linux-musl[^/]*/")
set(libcxx_what "code instantiated from the templates in libc++'s headers")
set(libcxx_files "/include/c\\+\\+/v1/")
set(gcc_what "GCC's runtime libraries and libstdc++'s header templates")
set(gcc_files "^/usr/(lib/gcc(-cross)?|include/c\\+\\+)/")
set(gcc_copyright "Free Software Foundation, Inc.")
set(gcc_licence "GPL-3+ with GCC-exception-3.1")
set(gcc_text "This program is free software: you can redistribute it and/or modify it
under the terms of the GNU General Public License as published by the Free
Software Foundation, either version 3 of the License, or (at your option)
any later version, with the GCC Runtime Library Exception, version 3.1.
.
On Debian systems, the GNU General Public License version 3 is in
/usr/share/common-licenses/GPL-3, and the exception's text in
/usr/share/doc/gcc-12-base/copyright.")
set(glibc_what "the GNU C library")
set(glibc_files "^/usr/lib/[^/]+-linux-gnu/")
set(glibc_copyright "Free Software Foundation, Inc. and others")
set(glibc_licence "LGPL-2.1+")
set(glibc_text "The GNU C Library is free software; you can redistribute it and/or
modify it under the terms of the GNU Lesser General Public License as
published by the Free Software Foundation; either version 2.1 of the
License, or (at your option) any later version.
.
On Debian systems, the GNU Lesser General Public License version 2.1 is in
/usr/share/common-licenses/LGPL-2.1.")

# Debian's names of the licences that these components use, in SPDX.
set(spdx_Expat "MIT")
set(spdx_MIT "MIT")
set(spdx_ISC "ISC")
set(spdx_BSD-2-clause "BSD-2-Clause")
set(spdx_BSD-3-clause "BSD-3-Clause")
set(spdx_public-domain "LicenseRef-public-domain")
set(spdx_permissive "LicenseRef-permissive")
set(spdx_APACHE-2-LLVM-EXCEPTIONS "Apache-2.0 WITH LLVM-exception")
set(spdx_GPL-3+\ with\ GCC-exception-3.1 "GPL-3.0-or-later WITH GCC-exception-3.1")
set(spdx_LGPL-2.1+ "LGPL-2.1-or-later")

# The paths in `component`'s source that the installed `input` may come
# from, `folders` being the source's folders that its copyright file names.
# musl's libc.a keeps no folders: a member compiled from C (whose code lies
# in a section per function, as musl builds it) is taken to be in any
# folder, and one assembled (whose code does not) in any folder's folder for
# this processor. A paragraph may so claim more than it must, never less.
function(source_paths component input folders result)
  set(paths "")
  if(component STREQUAL "libcxx" AND input MATCHES "/include/c\\+\\+/v1/(.+)$")
    set(paths "libcxx/include/${CMAKE_MATCH_1}")
  elseif(component STREQUAL "musl" AND input MATCHES "^/usr/include/[^/]+/(.+)$")
    set(paths "include/${CMAKE_MATCH_1}" "arch/${arch}/${CMAKE_MATCH_1}" "arch/generic/${CMAKE_MATCH_1}")
  elseif(component STREQUAL "musl" AND input MATCHES "/([^/]+)\\.o$")
    set(paths "crt/${CMAKE_MATCH_1}.c" "crt/${arch}/${CMAKE_MATCH_1}.s")
  elseif(component STREQUAL "musl" AND input MATCHES "\\(([^)]+)\\.lo\\)$")
    set(member "${CMAKE_MATCH_1}")
    foreach(folder IN LISTS folders)
      if(NOT input IN_LIST compiled)
        list(APPEND paths "${folder}/${arch}/${member}.s" "${folder}/${arch}/${member}.S")
      else()
        list(APPEND paths "${folder}/${member}.c")
      endif()
    endforeach()
  endif()
  set(${result} "${paths}" PARENT_SCOPE)
endfunction()

# The paragraphs of the Debian copyright file `path`, each with the regular
# expression of its Files (<prefix>_<n>_FILES), its Copyright (_COPYRIGHT)
# and License's name and text (_LICENCE, _TEXT; the text from the licence's
# own paragraph where it has none); <prefix>_COUNT of them; and the source's
# folders that they name (<prefix>_FOLDERS), two levels deep.
function(read_copyright_file path prefix)
  file(READ "${path}" content)
  string(REPLACE ";" "\\;" content "${content}")
  string(REGEX REPLACE "\n[ \t]*\n" ";" paragraphs "${content}")
  set(count 0)
  set(folders "")
  foreach(paragraph IN LISTS paragraphs)
    if(paragraph MATCHES "(^|\n)License: ([^\n]+)((\n [^\n]*)*)")
      set(licence "${CMAKE_MATCH_2}")
      string(REGEX REPLACE "\n " "\n" text "${CMAKE_MATCH_3}")
      string(STRIP "${text}" text)
    endif()
    if(NOT paragraph MATCHES "(^|\n)Files:([^\n]*(\n[ \t][^\n]*)*)")
      if(paragraph MATCHES "^License: ")
        set(${prefix}_TEXT_${licence} "${text}" PARENT_SCOPE)
      endif()
      continue()
    endif()
    string(REGEX MATCHALL "[^ \t\n]+" patterns "${CMAKE_MATCH_2}")
    set(expressions "")
    foreach(pattern IN LISTS patterns)
      if(pattern MATCHES "^(src/[^/*]+)/")
        list(APPEND folders "${CMAKE_MATCH_1}")
      endif()
      string(REGEX REPLACE "([][+.()^$|\\\\])" "\\\\\\1" pattern "${pattern}")
      string(REPLACE "*" ".*" pattern "${pattern}")
      string(REPLACE "?" "." pattern "${pattern}")
      list(APPEND expressions "${pattern}")
    endforeach()
    list(JOIN expressions "|" expressions)
    string(REGEX MATCH "\nCopyright:([^\n]*(\n[ \t][^\n]*)*)" _ "${paragraph}")
    string(REGEX REPLACE "\n[ \t]+" "\n" copyright "${CMAKE_MATCH_1}")
    string(STRIP "${copyright}" copyright)
    math(EXPR count "${count} + 1")
    set(${prefix}_${count}_FILES "^(${expressions})$" PARENT_SCOPE)
    set(${prefix}_${count}_COPYRIGHT "${copyright}" PARENT_SCOPE)
    set(${prefix}_${count}_LICENCE "${licence}" PARENT_SCOPE)
    set(${prefix}_${count}_TEXT "${text}" PARENT_SCOPE)
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(${prefix}_COUNT ${count} PARENT_SCOPE)
  set(${prefix}_FOLDERS "${folders}" PARENT_SCOPE)
endfunction()

# What the link took in: objects whole, and archives only through the
# members it extracted. Both GNU ld's map and lld's name them so, with the
# input section they took on the same line, or for a long name of GNU ld's,
# on the line before.
file(STRINGS "${MAP}" map_lines)
set(used "")
set(compiled "")
set(section "")
foreach(line IN LISTS map_lines)
  if(NOT line MATCHES "([^ \t():]+\\.(o|lo|obj|a)(\\([^)]+\\))?)")
    set(section "${line}")
    continue()
  endif()
  set(object "${CMAKE_MATCH_1}")
  if(NOT object MATCHES "\\.a$")
    list(APPEND used "${object}")
  endif()
  if(line MATCHES "\\.text\\." OR section MATCHES "^ \\.text\\.[^ ]+$")
    list(APPEND compiled "${object}")
  endif()
  set(section "")
  if(object MATCHES "^/usr/lib/([^-/]+)-linux-musl[^/]*/")
    # musl's name for the processor, as its source folders have it.
    string(REGEX REPLACE "(le|el)$" "" arch "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES used)
# What the code was compiled from.
set(headers "")
foreach(dependencies IN LISTS DEPENDENCIES)
  file(READ "${dependencies}" listed)
  string(REGEX MATCHALL "/[^ \t\n\\\\]+" found "${listed}")
  list(APPEND headers ${found})
endforeach()

# Each input's paragraph: the component's copyright file is read once.
set(claimed_components "")
foreach(path IN LISTS used headers)
  if(NOT IS_ABSOLUTE "${path}")
    continue()  # the program's own objects, in the build folder
  endif()
  string(REGEX REPLACE "\\([^)]+\\)$" "" file_of_path "${path}")  # an archive's, for its member
  file(REAL_PATH "${file_of_path}" real)
  set(claimed "")
  foreach(component IN LISTS components)
    if(real MATCHES "${${component}_files}")
      set(claimed ${component})
      break()
    endif()
  endforeach()
  if(NOT claimed)
    if(path IN_LIST used)
      message(FATAL_ERROR "the link took in ${path}, which is of no component that the copyright file knows: "
                          "add it to packaging/scripts/write-copyright.cmake, with its copyright and licence")
    endif()
    continue()
  endif()
  if(DEFINED ${claimed}_copyright)
    list(APPEND claimed_components ${claimed})
    continue()
  endif()
  if(NOT DEFINED ${claimed}_package)
    execute_process(COMMAND dpkg-query --search "${real}" OUTPUT_VARIABLE owner RESULT_VARIABLE unowned ERROR_QUIET)
    # "name:architecture: path", or "name: path"
    if(unowned OR NOT owner MATCHES "^(([^ ,:]+)(:[^ ,:]+)?): ")
      message(FATAL_ERROR "no Debian package owns ${real}, so ${${claimed}_what} has no copyright file to "
                          "take its licence from")
    endif()
    set(${claimed}_package "${CMAKE_MATCH_2}")
    execute_process(COMMAND dpkg-query --showformat=\${Version} --show "${CMAKE_MATCH_1}"
      OUTPUT_VARIABLE ${claimed}_version ERROR_QUIET)
    read_copyright_file("/usr/share/doc/${${claimed}_package}/copyright" ${claimed})
  endif()
  source_paths(${claimed} "${path}" "${${claimed}_FOLDERS}" sources)
  set(chosen 0)
  foreach(index RANGE 1 ${${claimed}_COUNT})
    foreach(source IN LISTS sources)
      if(source MATCHES "${${claimed}_${index}_FILES}")
        set(chosen ${index})
      endif()
    endforeach()
  endforeach()
  if(NOT chosen)
    message(FATAL_ERROR "no paragraph of ${${claimed}_package}'s copyright file covers ${path} (${sources})")
  endif()
  list(APPEND claimed_components ${claimed})
  list(APPEND ${claimed}_paragraphs ${chosen})
endforeach()

# vorn-demo's own: the holder and the permission text of LICENSE.
file(READ "${LICENSE}" own)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${own}")
set(holder "${CMAKE_MATCH_1}")
string(FIND "${own}" "Permission is hereby granted" permission_start)
string(SUBSTRING "${own}" ${permission_start} -1 own_text)
string(REPLACE "\n\n" "\n.\n" own_text "${own_text}")

# Every component in the order of the list above, every paragraph in the
# order of its file, each copyright line and each licence once.
set(copyright_lines "${holder}")
set(licences "Expat")
set(texts_Expat "${own_text}")
set(parts "")
foreach(component IN LISTS components)
  if(NOT component IN_LIST claimed_components)
    continue()
  endif()
  set(names "")
  if(DEFINED ${component}_copyright)
    list(APPEND copyright_lines "${${component}_copyright}")
    set(names "${${component}_licence}")
    set(texts_${names} "${${component}_text}")
    set(source "")
  else()
    list(REMOVE_DUPLICATES ${component}_paragraphs)
    list(SORT ${component}_paragraphs COMPARE NATURAL)
    foreach(index IN LISTS ${component}_paragraphs)
      string(REPLACE "\n" ";" lines "${${component}_${index}_COPYRIGHT}")
      list(APPEND copyright_lines ${lines})
      set(name "${${component}_${index}_LICENCE}")
      list(APPEND names "${name}")
      if(NOT DEFINED texts_${name})
        set(texts_${name} "${${component}_${index}_TEXT}")
        if(texts_${name} STREQUAL "")
          set(texts_${name} "${${component}_TEXT_${name}}")
        endif()
      endif()
    endforeach()
    list(REMOVE_DUPLICATES names)
    set(source ", from the Debian package ${${component}_package} ${${component}_version}")
  endif()
  list(APPEND licences ${names})
  list(JOIN names " and " names)
  string(APPEND parts "\n ${${component}_what} (${names}${source});")
endforeach()
string(REGEX REPLACE ";$" "." parts "${parts}")
list(REMOVE_DUPLICATES copyright_lines)
list(REMOVE_DUPLICATES licences)

set(licence_paragraphs "")
set(expressions "")
foreach(licence IN LISTS licences)
  if(NOT DEFINED spdx_${licence})
    message(FATAL_ERROR "the licence '${licence}' has no SPDX name in packaging/scripts/write-copyright.cmake")
  endif()
  if(texts_${licence} STREQUAL "")
    message(FATAL_ERROR "no text is given for the licence ${licence}")
  endif()
  list(APPEND expressions "${spdx_${licence}}")
  string(STRIP "${texts_${licence}}" text)
  string(REPLACE "\n" "\n " text " ${text}")
  string(APPEND licence_paragraphs "\nLicense: ${licence}\n${text}\n")
endforeach()
list(JOIN licences " and " all_licences)
list(JOIN copyright_lines "\n           " copyright_field)
file(WRITE "${OUTPUT}" "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: vorn-demo

Files: *
Copyright: ${holder}
License: Expat

Files: *bin/vorn-demo
Copyright: ${copyright_field}
License: ${all_licences}
Comment: Besides vorn-demo's own code (Expat), the executable holds what the
 linker's map and the compiler's dependencies record:${parts}
${licence_paragraphs}")
if(EXPRESSION)
  list(REMOVE_DUPLICATES expressions)
  list(JOIN expressions " AND " expression)
  file(WRITE "${EXPRESSION}" "${expression}")
endif()
