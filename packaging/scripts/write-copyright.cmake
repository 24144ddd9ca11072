# Writes the copyright file (Debian's machine-readable format) of the
# executable as it was linked: vorn-demo's own licence, and each component
# whose code the executable holds, with that component's copyright lines and
# licence. Which components those are comes from the build itself: the
# linker's map (every object and archive member it took in) and the
# compiler's dependency files (the headers that the program's code was
# compiled from). An input that no component below claims stops the build,
# so that the file never names less than the executable holds.
#
#   cmake -DMAP=<linker map> -DDEPENDENCIES=<compiler .d files> -DLICENSE=<LICENSE>
#         -DOUTPUT=<copyright> [-DEXPRESSION=<file>] -P copyright.cmake
#
# EXPRESSION, when given, receives the same licences as one SPDX expression,
# for packages whose formats want one (RPM's License tag).

# The components that a build may link in. For each: a name, what it gives,
# a regular expression that its files' paths match, where its copyright
# lines and licence come from (`package`: the copyright file of the Debian
# package that owns its files, its "Files: *" paragraph; `typed`: the lines
# here), and for typed ones the licence's name and text.
cmake_minimum_required(VERSION 3.25)

set(components musl libcxx gcc glibc)

set(musl_what "the C library musl")
set(musl_files "^/usr/lib/[^/]+-linux-musl/")
set(musl_from "package")
set(musl_spdx "MIT")

set(libcxx_what "code instantiated from the templates in libc++'s headers")
set(libcxx_files "/include/c\\+\\+/v1/")
set(libcxx_from "package")
set(libcxx_spdx "Apache-2.0 WITH LLVM-exception")

set(gcc_what "GCC's runtime libraries and libstdc++'s header templates")
set(gcc_files "^/usr/(lib/gcc(-cross)?|include/c\\+\\+)/")
set(gcc_from "typed")
set(gcc_spdx "GPL-3.0-or-later WITH GCC-exception-3.1")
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
set(glibc_from "typed")
set(glibc_spdx "LGPL-2.1-or-later")
set(glibc_copyright "Free Software Foundation, Inc. and others")
set(glibc_licence "LGPL-2.1+")
set(glibc_text "The GNU C Library is free software; you can redistribute it and/or
modify it under the terms of the GNU Lesser General Public License as
published by the Free Software Foundation; either version 2.1 of the
License, or (at your option) any later version.
.
On Debian systems, the GNU Lesser General Public License version 2.1 is in
/usr/share/common-licenses/LGPL-2.1.")

# Indents `text` as a field's continuation lines.
function(continued text result)
  string(STRIP "${text}" text)
  string(REPLACE "\n" "\n " text " ${text}")
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

# `text` as a field's continuation lines, folded at spaces before column 72.
function(folded text result)
  string(ASCII 31 semicolon)
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REPLACE " " ";" words "${text}")
  set(lines "")
  set(line "")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(line AND length GREATER 72)
      string(APPEND lines "\n${line}")
      set(line " ${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  string(REPLACE "${semicolon}" ";" lines "${lines}\n${line}")
  set(${result} "${lines}" PARENT_SCOPE)
endfunction()

# The paragraph of a Debian copyright file's `content` that starts with
# `first` (a line of it, whole), or nothing.
function(paragraph_of content first result)
  string(FIND "\n\n${content}\n\n" "\n\n${first}\n" at)
  set(found "")
  if(at GREATER -1)
    string(SUBSTRING "${content}\n\n" ${at} -1 found)
    string(FIND "${found}" "\n\n" end)
    string(SUBSTRING "${found}" 0 ${end} found)
  endif()
  set(${result} "${found}" PARENT_SCOPE)
endfunction()

# From a Debian copyright file: the Copyright lines of its "Files: *"
# paragraph, that paragraph's licence name, and the licence's text, given in
# the paragraph itself or in a licence paragraph of its own.
function(read_debian_copyright path copyright_out licence_out text_out)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${path} is missing: its package names the licence of code in the executable")
  endif()
  file(READ "${path}" content)
  paragraph_of("${content}" "Files: *" files)
  if(NOT files MATCHES "\nCopyright:([^\n]*(\n[ \t][^\n]*)*)")
    message(FATAL_ERROR "${path} has no \"Files: *\" paragraph with a Copyright field")
  endif()
  string(REGEX REPLACE "\n[ \t]+" "\n" copyright "${CMAKE_MATCH_1}")
  string(STRIP "${copyright}" copyright)
  if(NOT files MATCHES "\nLicense: ([^\n]+)((\n [^\n]*)*)")
    message(FATAL_ERROR "${path} has no \"Files: *\" paragraph with a License field")
  endif()
  set(licence "${CMAKE_MATCH_1}")
  set(text "${CMAKE_MATCH_2}")
  if(text STREQUAL "")
    paragraph_of("${content}" "License: ${licence}" standalone)
    string(REGEX REPLACE "^License: [^\n]+" "" text "${standalone}")
  endif()
  string(REGEX REPLACE "\n " "\n" text "${text}")
  string(STRIP "${text}" text)
  if(text STREQUAL "")
    message(FATAL_ERROR "${path} gives no text for the licence ${licence}")
  endif()
  set(${copyright_out} "${copyright}" PARENT_SCOPE)
  set(${licence_out} "${licence}" PARENT_SCOPE)
  set(${text_out} "${text}" PARENT_SCOPE)
endfunction()

# What the link took in: objects whole, and archives only through the
# members it extracted. Both GNU ld's map and lld's name them so.
file(READ "${MAP}" map)
string(REGEX MATCHALL "[^ \t\n():]+\\.(o|lo|obj|a)(\\([^)\n]+\\))?" inputs "${map}")
list(REMOVE_DUPLICATES inputs)
set(used "")
foreach(input IN LISTS inputs)
  if(input MATCHES "^(.+\\.a)\\(.+\\)$")
    list(APPEND used "${CMAKE_MATCH_1}")
  elseif(NOT input MATCHES "\\.a$")
    list(APPEND used "${input}")
  endif()
endforeach()
# What the code was compiled from.
set(headers "")
foreach(dependencies IN LISTS DEPENDENCIES)
  file(READ "${dependencies}" listed)
  string(REGEX MATCHALL "/[^ \t\n\\\\]+" found "${listed}")
  list(APPEND headers ${found})
endforeach()

set(named "")
foreach(path IN LISTS used headers)
  if(NOT IS_ABSOLUTE "${path}")
    continue()  # the program's own objects, in the build folder
  endif()
  file(REAL_PATH "${path}" real)
  set(claimed "")
  foreach(component IN LISTS components)
    if(real MATCHES "${${component}_files}")
      set(claimed ${component})
      break()
    endif()
  endforeach()
  if(claimed)
    list(APPEND named ${claimed})
    if(NOT DEFINED ${claimed}_example)
      set(${claimed}_example "${real}")
    endif()
  elseif(path IN_LIST used)
    message(FATAL_ERROR "the link took in ${path}, which is of no component that the copyright file knows: "
                        "add it to packaging/copyright.cmake, with its copyright and licence")
  endif()
endforeach()
list(REMOVE_DUPLICATES named)
# The order of the list above, whatever the order of the inputs.
set(ordered "")
foreach(component IN LISTS components)
  if(component IN_LIST named)
    list(APPEND ordered ${component})
  endif()
endforeach()

# vorn-demo's own: the holder and the permission text of LICENSE.
file(READ "${LICENSE}" own)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${own}")
set(holder "${CMAKE_MATCH_1}")
string(FIND "${own}" "Permission is hereby granted" permission_start)
string(SUBSTRING "${own}" ${permission_start} -1 own_text)
string(REPLACE "\n\n" "\n.\n" own_text "${own_text}")

set(copyright_lines "${holder}")
set(licences "Expat")
set(licence_paragraphs "License: Expat\n")
continued("${own_text}" indented)
string(APPEND licence_paragraphs "${indented}\n")
set(parts "")
set(expressions "MIT")
foreach(component IN LISTS ordered)
  if(${component}_from STREQUAL "package")
    execute_process(COMMAND dpkg-query --search "${${component}_example}"
      OUTPUT_VARIABLE owner RESULT_VARIABLE unowned ERROR_QUIET)
    # "name:architecture: path", or "name: path"
    if(unowned OR NOT owner MATCHES "^(([^ ,:]+)(:[^ ,:]+)?): ")
      message(FATAL_ERROR "no Debian package owns ${${component}_example}, so ${${component}_what} has no "
                          "copyright file to take its licence from")
    endif()
    set(qualified "${CMAKE_MATCH_1}")
    set(package "${CMAKE_MATCH_2}")
    read_debian_copyright("/usr/share/doc/${package}/copyright" copyright licence text)
    execute_process(COMMAND dpkg-query --showformat=\${Version} --show "${qualified}"
      OUTPUT_VARIABLE version ERROR_QUIET RESULT_VARIABLE unknown)
    set(source ", from the Debian package ${package}")
    if(NOT unknown)
      string(APPEND source " ${version}")
    endif()
  else()
    set(copyright "${${component}_copyright}")
    set(licence "${${component}_licence}")
    set(text "${${component}_text}")
    set(source "")
  endif()
  string(APPEND copyright_lines "\n${copyright}")
  list(APPEND expressions "${${component}_spdx}")
  string(APPEND parts "; ${${component}_what} (${licence}${source})")
  if(NOT licence IN_LIST licences)
    list(APPEND licences "${licence}")
    continued("${text}" indented)
    string(APPEND licence_paragraphs "\nLicense: ${licence}\n${indented}\n")
  endif()
endforeach()
list(JOIN licences " and " all_licences)
string(REPLACE "\n" "\n           " copyright_field "${copyright_lines}")
string(REGEX REPLACE "^; " "" parts "${parts}")
folded("Besides vorn-demo's own code (Expat), the executable holds what the linker's map and the compiler's dependencies record: ${parts}." comment)

file(WRITE "${OUTPUT}" "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: vorn-demo

Files: *
Copyright: ${holder}
License: Expat

Files: *bin/vorn-demo
Copyright: ${copyright_field}
License: ${all_licences}
Comment:${comment}

${licence_paragraphs}")
if(EXPRESSION)
  list(REMOVE_DUPLICATES expressions)
  list(JOIN expressions " AND " expression)
  file(WRITE "${EXPRESSION}" "${expression}")
endif()
