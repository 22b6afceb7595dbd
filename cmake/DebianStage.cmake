# CPack step before the Debian package is packed (CPACK_PRE_BUILD_SCRIPTS of
# cmake/Install.cmake): turns the staged install into what Debian's policy
# asks of a binary package, without touching a plain `cmake --install`:
#   usr/share/doc/wirecloak/copyright      (packaging/copyright)
#   usr/share/doc/wirecloak/changelog.gz   (packaging/changelog; the version
#                                           has no Debian revision, so the
#                                           package is native and its changelog
#                                           takes the native name)
#   usr/share/man/*/*.gz                   manual pages compressed
#   usr/bin/wirecloak                      without the .comment and .note
#                                           sections, as dh_strip leaves it
# gzip -9n stores neither name nor time, so the same sources give the same
# package.
set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT EXISTS "${stage}/bin/wirecloak")
    message(FATAL_ERROR "no staged program at ${stage}/bin/wirecloak")
endif()

function(wirecloak_run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "failed (${status}): ${ARGN}")
    endif()
endfunction()

set(doc "${stage}/share/doc/wirecloak")
file(COPY_FILE "${CPACK_WIRECLOAK_PACKAGING_DIR}/copyright" "${doc}/copyright")
file(COPY_FILE "${CPACK_WIRECLOAK_PACKAGING_DIR}/changelog" "${doc}/changelog")
file(GLOB pages "${stage}/share/man/man*/*")
list(FILTER pages EXCLUDE REGEX "\\.gz$")
foreach(file IN LISTS pages ITEMS "${doc}/changelog")
    wirecloak_run(gzip -9nf "${file}")
endforeach()
wirecloak_run("${CPACK_WIRECLOAK_STRIP}" --remove-section=.comment --remove-section=.note
              "${stage}/bin/wirecloak")
