#include "runner.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Taken before Qt removes its own options: each argument reaches the app unchanged.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return nuvora::runner::run(argc, argv, std::move(arguments));
}
