# Run by cpack after the install into the tarball's staging folder, before it is packed.
file(COPY ${CPACK_VORN_SOURCE_DIR}/README.md ${CPACK_VORN_SOURCE_DIR}/LICENSE
     DESTINATION ${CPACK_TEMPORARY_DIRECTORY})
