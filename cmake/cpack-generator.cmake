# Read by cpack once per generator. A tarball unpacks anywhere: no /usr in front, and the README
# and the licence at its top, beside bin/vorn and share/man/man1/vorn.1.gz.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack-tarball.cmake)
endif()
