#include "output.hpp"
#include "run.hpp"

int main(int argc, char** argv) {
    vorn::FdSink stdout_sink(1);
    vorn::FdSink stderr_sink(2);
    vorn::Output out(stdout_sink);
    vorn::Output err(stderr_sink, 4096);
    return vorn::run(argc, argv, out, err);
}
