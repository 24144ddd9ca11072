# Included by assemble-release.cmake:
#
#   vorn_demo_oci_image(<file.tar> NAME <name> VERSION <version> EPOCH <release's time> TAR <tar> GZIP <gzip>
#                       FROM <folder> IMAGES <binary tarball's folder>|<os/architecture[/variant]>...)
#
# writes a multi-platform container image as an OCI layout in one tarball:
# for each of IMAGES, an image of one layer that holds only the stripped
# executable and the copyright file of that processor's binary tarball in
# FROM, the executable its entry point, run as user 65534; an image index
# of them all, under the name NAME:VERSION. Every byte is fixed by the inputs: the
# layers are archives as the tarballs are, dated by the release (or
# SOURCE_DATE_EPOCH), and the JSON is written here in one order.
include("${CMAKE_CURRENT_LIST_DIR}/archive.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/format-time.cmake")

# A descriptor of the blob `path` of `media_type`, which is moved to its
# place in the layout under `blobs`, with `extra` JSON members after it.
function(oci_blob blobs path media_type extra result)
  file(SHA256 "${path}" digest)
  file(SIZE "${path}" size)
  file(RENAME "${path}" "${blobs}/${digest}")
  set(${result} "{\"mediaType\":\"${media_type}\",\"digest\":\"sha256:${digest}\",\"size\":${size}${extra}}"
      PARENT_SCOPE)
endfunction()

function(vorn_demo_oci_image file)
  cmake_parse_arguments(PARSE_ARGV 1 image "" "NAME;VERSION;EPOCH;TAR;GZIP;FROM" "IMAGES")
  vorn_demo_file_time("${image_EPOCH}" epoch)
  vorn_demo_format_time("${epoch}" "%Y-%m-%dT%H:%M:%SZ" created)

  set(work "${file}.layout")
  set(blobs "${work}/blobs/sha256")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${blobs}")
  set(manifests "")
  foreach(entry IN LISTS image_IMAGES)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 binaries)
    list(GET entry 1 platform)
    string(REPLACE "/" ";" platform "${platform}")
    list(GET platform 0 os)
    list(GET platform 1 architecture)
    set(variant "")
    if(platform MATCHES ";.*;(.+)$")
      set(variant ",\"variant\":\"${CMAKE_MATCH_1}\"")
    endif()

    # The layer: the executable and its copyright file, as the tarball has them.
    set(root "${work}/root-${binaries}")
    file(ARCHIVE_EXTRACT INPUT "${image_FROM}/${binaries}.tar.gz" DESTINATION "${root}"
         PATTERNS "${binaries}/bin/${image_NAME}" "${binaries}/share/doc/${image_NAME}/copyright")
    file(MAKE_DIRECTORY "${root}/usr/bin" "${root}/usr/share/doc")
    file(RENAME "${root}/${binaries}/bin/${image_NAME}" "${root}/usr/bin/${image_NAME}")
    file(RENAME "${root}/${binaries}/share/doc/${image_NAME}" "${root}/usr/share/doc/${image_NAME}")
    vorn_demo_archive("${work}/layer.tar" "${root}" usr EPOCH "${epoch}" TAR "${image_TAR}")
    file(SHA256 "${work}/layer.tar" diff_id)
    execute_process(COMMAND "${image_GZIP}" -9 -n "${work}/layer.tar" COMMAND_ERROR_IS_FATAL ANY)
    oci_blob("${blobs}" "${work}/layer.tar.gz" "application/vnd.oci.image.layer.v1.tar+gzip" "" layer)

    file(WRITE "${work}/config" "{\"created\":\"${created}\",\"architecture\":\"${architecture}\"${variant},\
\"os\":\"${os}\",\"config\":{\"User\":\"65534:65534\",\"Entrypoint\":[\"/usr/bin/${image_NAME}\"]},\
\"rootfs\":{\"type\":\"layers\",\"diff_ids\":[\"sha256:${diff_id}\"]}}")
    oci_blob("${blobs}" "${work}/config" "application/vnd.oci.image.config.v1+json" "" config)
    file(WRITE "${work}/manifest" "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\
\"config\":${config},\"layers\":[${layer}]}")
    oci_blob("${blobs}" "${work}/manifest" "application/vnd.oci.image.manifest.v1+json"
             ",\"platform\":{\"architecture\":\"${architecture}\",\"os\":\"${os}\"${variant}}" manifest)
    list(APPEND manifests "${manifest}")
    file(REMOVE_RECURSE "${root}")
  endforeach()

  list(JOIN manifests "," manifests)
  file(WRITE "${work}/index" "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\
\"manifests\":[${manifests}]}")
  oci_blob("${blobs}" "${work}/index" "application/vnd.oci.image.index.v1+json"
           ",\"annotations\":{\"org.opencontainers.image.ref.name\":\"${image_NAME}:${image_VERSION}\"}" index)
  file(WRITE "${work}/index.json" "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\
\"manifests\":[${index}]}")
  file(WRITE "${work}/oci-layout" "{\"imageLayoutVersion\":\"1.0.0\"}")
  vorn_demo_archive("${file}" "${work}" oci-layout index.json blobs EPOCH "${epoch}" TAR "${image_TAR}")
  file(REMOVE_RECURSE "${work}")
endfunction()
