# Included by the packaging scripts:
#
#   vorn_demo_archive(<file.tar.gz> <folder> <paths>... EPOCH <the release's time> TAR <tar> GZIP <gzip>
#                     [TRANSFORM <tar's --transform>])
#
# writes a tarball of `paths` (relative to `folder`, folders with all they
# hold) made by GNU tar with a fixed order, owner, modes and times
# (SOURCE_DATE_EPOCH, or else EPOCH), compressed with no name or time of its
# own.
#
# The list of what goes in is made here and handed to tar whole, with no
# folder for it to walk: a folder that tar walked could look changed under it
# on a file system that caches what it reports (as reprotest's reordering
# one does), and tar would fail.
function(vorn_demo_archive file folder)
  cmake_parse_arguments(PARSE_ARGV 2 archive "" "TRANSFORM;EPOCH;TAR;GZIP" "")
  set(epoch "${archive_EPOCH}")
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  endif()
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
  execute_process(
    COMMAND "${archive_TAR}" --create --format=gnu --no-recursion --owner=0 --group=0 --numeric-owner "--mtime=@${epoch}"
            --mode=u+rwX,go=rX ${transform} --directory "${folder}" --verbatim-files-from --files-from "${list_file}"
    COMMAND "${archive_GZIP}" -9 -n
    OUTPUT_FILE "${file}"
    COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${list_file}")
endfunction()
