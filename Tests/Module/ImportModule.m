// An Objective-C host that brings the library in as a clang module.
@import LirraBridge;

#include "CallsEveryExport.h"

int main(int argc, char** argv) {
    (void)argv;
    return callEveryExport(argc > 1);
}
