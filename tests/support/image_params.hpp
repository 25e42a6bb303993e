// The images that the failure-injection tests run the whole tool on: the sample, an image with
// imports and exports, and a large listing; each test is named after its image.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vorn::test {

inline const auto kRunImages = ::testing::Values("examples/hello.exe", "tests/images/ordinals.dll",
                                                 "tests/images/big_text.exe");

// "tests/images/big_text.exe" -> "big_text_exe".
inline std::string image_param_name(const ::testing::TestParamInfo<const char*>& param) {
    std::string name = param.param;
    name = name.substr(name.rfind('/') + 1);
    for (char& c : name) {
        if (c == '.') c = '_';
    }
    return name;
}

}  // namespace vorn::test
