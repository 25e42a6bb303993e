# The fuzz build: every target, the libraries under test included, is compiled with libFuzzer's
# coverage instrumentation and the sanitizers, so the fuzzer sees the paths inside them. UBSan
# reports abort, so libFuzzer sees them as crashes. Included before any target is defined.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VORN_BUILD_FUZZ needs clang++ (libFuzzer); configure with the fuzz preset")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
