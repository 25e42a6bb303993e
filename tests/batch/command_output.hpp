// What a shell command writes on standard output, for holding vorn-batch to the reference tools
// (sha256sum, ssdeep, tlsh, osslsigncode). POSIX only, as vorn-batch.
#pragma once

#include <cstdio>
#include <string>

namespace vorn::test {

inline std::string output_of(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, got);
    }
    pclose(pipe);
    return out;
}

}  // namespace vorn::test
