# Run by cpack once it has made a package (CPACK_POST_BUILD_SCRIPTS), before
# the package is copied out and its checksum taken: writes the package again
# from the files cpack staged, so that two builds of one commit give the same
# bytes on any file system, in any time zone and locale, under any umask and
# user. cpack's own archives list each directory in the order the file system
# keeps it, take the modes the umask left and the builder's user, and the
# .deb's Installed-Size counts the bytes the file system gives a directory.
#
# Here, instead: members ordered by name; owner root (0); directories and
# files the owner may run 0755, others 0644; every time stamp
# SOURCE_DATE_EPOCH (set by package-config.cmake, with TZ and LC_ALL).

set(epoch $ENV{SOURCE_DATE_EPOCH})
list(GET CPACK_PACKAGE_FILES 0 package)

# A failure leaves no package behind, so that cpack copies out none.
function(fail message)
    file(REMOVE "${package}")
    message(FATAL_ERROR "${message}")
endfunction()

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed)
    if(NOT failed EQUAL 0)
        string(JOIN " " command ${ARGN})
        fail("${command}: ${failed}")
    endif()
endfunction()

set(staged "${CPACK_TEMPORARY_DIRECTORY}")
run(chmod -R u+rw,go=u-w "${staged}")

if(CPACK_GENERATOR STREQUAL "DEB")
    # cpack stages the installed tree beside the control files it wrote.
    set(root "${CPACK_TOPLEVEL_DIRECTORY}/deb-root")
    file(REMOVE_RECURSE "${root}")
    file(MAKE_DIRECTORY "${root}/DEBIAN")
    file(GLOB entries LIST_DIRECTORIES true "${staged}/*")
    foreach(entry IN LISTS entries)
        if(IS_DIRECTORY "${entry}")
            get_filename_component(name "${entry}" NAME)
            file(RENAME "${entry}" "${root}/${name}")
        endif()
    endforeach()
    run(${CMAKE_COMMAND} -E chdir "${root}/DEBIAN" ${CMAKE_COMMAND} -E tar xf
        "${staged}/control.tar.gz")
    # Installed-Size as dpkg-gencontrol counts it: each file's size in KiB,
    # rounded up, and 1 for each directory, whatever the file system.
    set(kib 0)
    file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${root}" "${root}/*")
    foreach(entry IN LISTS entries)
        if(entry MATCHES "^DEBIAN(/|$)")
            continue()
        endif()
        if(IS_DIRECTORY "${root}/${entry}" OR IS_SYMLINK "${root}/${entry}")
            math(EXPR kib "${kib} + 1")
        else()
            file(SIZE "${root}/${entry}" bytes)
            math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
        endif()
    endforeach()
    file(READ "${root}/DEBIAN/control" control)
    string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control
        "${control}")
    file(WRITE "${root}/DEBIAN/control" "${control}")
    run(chmod -R u+rw,go=u-w "${root}")
    file(REMOVE "${package}")
    run(dpkg-deb --root-owner-group --build "${root}" "${package}" OUTPUT_QUIET)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
    get_filename_component(top "${staged}" NAME)
    file(REMOVE "${package}")
    execute_process(
        COMMAND tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner
            --mtime=@${epoch} -C "${CPACK_TOPLEVEL_DIRECTORY}" -cf - "${top}"
        COMMAND gzip -9n
        OUTPUT_FILE "${package}" RESULTS_VARIABLE failed)
    if(NOT failed STREQUAL "0;0")
        fail("packing ${package} failed: ${failed}")
    endif()
elseif(CPACK_GENERATOR STREQUAL "ZIP")
    # No extra fields: no owner, and only the DOS time, which is local time
    # and so fixed by TZ.
    file(GLOB_RECURSE files RELATIVE "${CPACK_TOPLEVEL_DIRECTORY}" "${staged}/*")
    list(SORT files)
    run(touch -h -d @${epoch} ${files} WORKING_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}")
    file(REMOVE "${package}")
    run(zip -X -D -9 -q "${package}" ${files} WORKING_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}")
else()
    fail("no rule to make a ${CPACK_GENERATOR} package reproducible")
endif()
