/*
 * Passes the command line to runProgram and exits with its result.
 */
#include "core/program.h"

int main(int argc, char** argv) {
    return nuvora::engine::runProgram(argc, argv);
}
