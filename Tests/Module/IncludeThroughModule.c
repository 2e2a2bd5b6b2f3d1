/* A C host whose #include of the public header is turned into an import of
 * the LirraBridge module (clang -fmodules with the installed module map
 * given by -fmodule-map-file; the test checks the module was built). */
#include <LirraBridge.h>

#include "CallsEveryExport.h"

int main(int argc, char** argv) {
    (void)argv;
    return callEveryExport(argc > 1);
}
