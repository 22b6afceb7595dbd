# Install-time step of cmake/Install.cmake: copies the systemd units into
# lib/systemd/system of the prefix being installed to, with the program's path
# set to that prefix's binary. Runs inside cmake_install.cmake, which sets
# CMAKE_INSTALL_PREFIX and honours DESTDIR; WIRECLOAK_UNIT_SOURCES and
# WIRECLOAK_UNIT_BINDIR come from the install(CODE) line before it.
set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
set(bindir "${WIRECLOAK_UNIT_BINDIR}")
if(NOT IS_ABSOLUTE "${bindir}")
    set(bindir "${CMAKE_INSTALL_PREFIX}/${bindir}")
endif()
file(MAKE_DIRECTORY "${dir}")
foreach(source IN LISTS WIRECLOAK_UNIT_SOURCES)
    get_filename_component(name "${source}" NAME)
    file(READ "${source}" text)
    string(REPLACE "/usr/bin/wirecloak" "${bindir}/wirecloak"
                   text "${text}")
    message(STATUS "Installing: ${dir}/${name}")
    file(WRITE "${dir}/${name}" "${text}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/lib/systemd/system/${name}")
endforeach()
