# Install layout and packages: a Debian package on Linux (cpack --preset deb), a zip of
# vorn.exe with the README and the licence on Windows (cpack --preset windows).
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VENDOR "the vorn authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "report the headers of a 32-bit Windows image and list its code")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS vorn RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME vorn-${PROJECT_VERSION}-windows-x64)
else()
  install(TARGETS vorn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/vorn-batch DESTINATION ${CMAKE_INSTALL_BINDIR})

  # Debian wants the man page and the changelog compressed with gzip -9n (no name, no time).
  find_program(VORN_GZIP gzip REQUIRED)
  set(packaged ${PROJECT_BINARY_DIR}/packaged)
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
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${packaged}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(VORN_PACKAGE_MAINTAINER "The vorn authors <vorn@vorn.invalid>" CACHE STRING
      "Maintainer field of the Debian package")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORN_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends from dpkg-shlibdeps (package dpkg-dev)
  # vorn-batch --hosts hands the work to GNU parallel, which copies the images with rsync.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "parallel, rsync, openssh-client")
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

  # The tarball of one architecture (TGZ), named so that those of several sit side by side:
  # vorn-VERSION-linux-x64.tar.gz, vorn-VERSION-linux-arm64.tar.gz. The Debian package keeps
  # its own name (DEB-DEFAULT).
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    set(VORN_PACKAGE_ARCH arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
    set(VORN_PACKAGE_ARCH x64)
  else()
    set(VORN_PACKAGE_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(CPACK_PACKAGE_FILE_NAME vorn-${PROJECT_VERSION}-linux-${VORN_PACKAGE_ARCH})
  set(CPACK_VORN_SOURCE_DIR ${PROJECT_SOURCE_DIR})  # for cmake/cpack-tarball.cmake
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-generator.cmake)
endif()

include(CPack)
