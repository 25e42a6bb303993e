# Install layout and packages: a Debian package on Linux (cpack --preset deb), a tarball of the
# static vorn with its man page, the README and the licence (cpack --preset linux), a zip of
# vorn.exe with the README and the licence on Windows (cpack --preset windows), a zip of the
# page with the README and the licence for the browser (cpack --preset web).
include(GNUInstallDirs)
option(VORN_TARBALL "Lay out the install as the Linux tarball: one flat folder, no /usr tree" OFF)

set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VENDOR "the vorn authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "report the headers of a 32-bit Windows image and list its code")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

# What each package carries of other people's code: the libraries that the links of vorn and
# vorn-batch pulled in (from each one's linker map; for the page, emscripten's own), with the
# versions and licences of the build machine's Debian packages. packaging/notices.py writes the facts once, and from them
# the notices beside the licence, the deb's copyright and Built-Using, and the SPDX documents.
find_program(VORN_DPKG_QUERY dpkg-query)
find_program(VORN_PYTHON python3)
set(VORN_SOURCES "the vorn ${PROJECT_VERSION} sources, published with this artifact" CACHE STRING
    "Where the notices say vorn's sources are")
set(packaged ${PROJECT_BINARY_DIR}/packaged)
set(VORN_NOTICES "")
if(VORN_DPKG_QUERY AND VORN_PYTHON)
  set(notices_py ${PROJECT_SOURCE_DIR}/packaging/notices.py)
  set(programs vorn)
  if(EMSCRIPTEN)
    set(linked --compiler ${CMAKE_CXX_COMPILER} --into vorn.html)
  else()
    set(linked "")
    if(TARGET vorn-batch)
      list(APPEND programs vorn-batch)
    endif()
    # Each map named as its program, so that the notices say which program holds what.
    foreach(program IN LISTS programs)
      target_link_options(${program} PRIVATE "LINKER:-Map=${PROJECT_BINARY_DIR}/${program}.map")
      list(APPEND linked --map ${PROJECT_BINARY_DIR}/${program}.map)
    endforeach()
  endif()
  list(JOIN programs " and " programs_named)
  add_custom_command(
    OUTPUT ${packaged}/components.json ${packaged}/NOTICES ${packaged}/copyright
    COMMAND ${CMAKE_COMMAND} -E make_directory ${packaged}
    COMMAND ${VORN_PYTHON} ${notices_py} facts ${linked} --out ${packaged}/components.json
    COMMAND ${VORN_PYTHON} ${notices_py} text --facts ${packaged}/components.json
            --sources ${VORN_SOURCES} --out ${packaged}/NOTICES
    COMMAND ${VORN_PYTHON} ${notices_py} copyright --facts ${packaged}/components.json
            --base ${PROJECT_SOURCE_DIR}/packaging/copyright --sources ${VORN_SOURCES}
            --out ${packaged}/copyright
    DEPENDS ${programs} ${notices_py} ${PROJECT_SOURCE_DIR}/packaging/copyright
    COMMENT "Listing the libraries linked into ${programs_named}"
    VERBATIM)
  add_custom_target(vorn_notices ALL DEPENDS ${packaged}/NOTICES)
  set(VORN_NOTICES ${packaged}/NOTICES)
else()
  message(STATUS "No dpkg-query or python3: the packages carry no notices of the libraries linked in")
  add_custom_target(vorn_notices)
endif()

if(EMSCRIPTEN)
  # The page is the whole program: one file that works offline, opened from disk.
  install(FILES ${PROJECT_BINARY_DIR}/site/vorn.html ${PROJECT_SOURCE_DIR}/README.md
                ${PROJECT_SOURCE_DIR}/LICENSE ${VORN_NOTICES} DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME vorn-${PROJECT_VERSION}-web)
elseif(WIN32)
  install(TARGETS vorn RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${VORN_NOTICES} DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME vorn-${PROJECT_VERSION}-windows-x64)
elseif(VORN_TARBALL)
  # Unpacked anywhere, vorn runs as it is: `man ./vorn.1` reads the page without installing it.
  # One tarball per architecture, named so that they sit side by side.
  install(TARGETS vorn vorn-batch RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/doc/vorn.1 ${PROJECT_SOURCE_DIR}/doc/vorn-batch.1
                ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${VORN_NOTICES}
          DESTINATION .)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(VORN_TARBALL_ARCH x64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(VORN_TARBALL_ARCH arm64)
  else()
    set(VORN_TARBALL_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME vorn-${PROJECT_VERSION}-linux-${VORN_TARBALL_ARCH})
else()
  install(TARGETS vorn vorn-batch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # Debian wants the man page and the changelog compressed with gzip -9n (no name, no time).
  find_program(VORN_GZIP gzip REQUIRED)
  add_custom_command(
    OUTPUT ${packaged}/vorn.1.gz ${packaged}/vorn-batch.1.gz ${packaged}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${packaged}
    COMMAND ${VORN_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/doc/vorn.1 > ${packaged}/vorn.1.gz
    COMMAND ${VORN_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/doc/vorn-batch.1 > ${packaged}/vorn-batch.1.gz
    COMMAND ${VORN_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${packaged}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/vorn.1 ${PROJECT_SOURCE_DIR}/doc/vorn-batch.1
            ${PROJECT_SOURCE_DIR}/packaging/changelog
    VERBATIM)
  add_custom_target(vorn_packaged_docs ALL
                    DEPENDS ${packaged}/vorn.1.gz ${packaged}/vorn-batch.1.gz ${packaged}/changelog.gz)
  install(FILES ${packaged}/vorn.1.gz ${packaged}/vorn-batch.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The copyright file: vorn's own, and with the notices the libraries linked into vorn.
  if(VORN_NOTICES)
    install(FILES ${packaged}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  else()
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
  install(FILES ${packaged}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  if(VORN_STATIC)
    # lintian takes a static binary for an error; the override says why this one is.
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
            RENAME vorn)
  endif()

  set(CPACK_GENERATOR DEB)
  set(VORN_PACKAGE_MAINTAINER "The vorn authors <vorn@vorn.invalid>" CACHE STRING
      "Maintainer field of the Debian package")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORN_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends from dpkg-shlibdeps (package dpkg-dev)
  # vorn-batch --hosts logs in to its hosts with ssh, --slurm submits with sbatch, zstd reads
  # what --compress writes, and the sqlite3 shell queries index.sqlite.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openssh-client, slurm-client, zstd, sqlite3")
  # The extended description; CPack puts the summary in front as the synopsis.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "vorn prints what is inside a 32-bit Windows PE image (.exe or .dll) in a
fixed text layout that scripts can rely on byte for byte: the DOS header,
the PE signature and COFF file header, the optional header with its data
directories, the section table, the imports and the exports, and then the
section named .text disassembled as 32-bit x86 code, one line per
instruction.")
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  # Packages are made from release builds: /usr, not the CMake default of /usr/local.
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

endif()

include(CPack)
