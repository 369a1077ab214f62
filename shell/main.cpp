// kelvad: serves one virtual disk of the ostrel adapter from an image file.
#include "shell/program.h"

int wmain(int argc, wchar_t** argv) {
    return kelvad_main(argc, argv);
}
