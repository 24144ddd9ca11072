# Included by the packaging scripts:
#
#   vorn_demo_file_time(<the release's time> <result>)
#
# gives the time that the release's files carry: SOURCE_DATE_EPOCH, where
# the caller sets it, or else the release's own.
#
#   vorn_demo_archive(<file> <folder> <paths>... EPOCH <the release's time> TAR <tar> [GZIP <gzip>]
#                     [TRANSFORM <tar's --transform>])
#
# writes a tarball of `paths` (relative to `folder`, folders with all they
# hold) made by GNU tar with a fixed order, owner, modes and times
# (SOURCE_DATE_EPOCH, or else EPOCH), and with GZIP compressed with no name
# or time of its own.
#
# The list of what goes in is made here and handed to tar whole, with no
# folder for it to walk: a folder that tar walked could look changed under it
# on a file system that caches what it reports (as reprotest's reordering
# one does), and tar would fail.

function(vorn_demo_file_time release_epoch result)
  set(${result} "${release_epoch}" PARENT_SCOPE)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(${result} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
  endif()
endfunction()

function(vorn_demo_archive file folder)
  cmake_parse_arguments(PARSE_ARGV 2 archive "" "TRANSFORM;EPOCH;TAR;GZIP" "")
  vorn_demo_file_time("${archive_EPOCH}" epoch)
  set(members "")
  foreach(path IN LISTS archive_UNPARSED_ARGUMENTS)
    list(APPEND members "${path}")
    if(IS_DIRECTORY "${folder}/${path}")
      file(GLOB_RECURSE within LIST_DIRECTORIES true RELATIVE "${folder}" "${folder}/${path}/*")
      list(APPEND members ${within})
    endif()
  endforeach()
  list(SORT members)
  list(JOIN members "\n" listed)
  set(list_file "${file}.members")
  file(WRITE "${list_file}" "${listed}\n")
  set(transform "")
  if(archive_TRANSFORM)
    set(transform "--transform=${archive_TRANSFORM}")
  endif()
  set(compress "")
  if(archive_GZIP)
    set(compress COMMAND "${archive_GZIP}" -9 -n)
  endif()
  execute_process(
    COMMAND "${archive_TAR}" --create --format=gnu --no-recursion --owner=0 --group=0 --numeric-owner "--mtime=@${epoch}"
            --mode=u+rwX,go=rX ${transform} --directory "${folder}" --verbatim-files-from --files-from "${list_file}"
    ${compress}
    OUTPUT_FILE "${file}"
    COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${list_file}")
endfunction()
