// The rollback program.
#include "programs/rollback.h"

int main(int argc, char** argv) { return trelmark::rollback::main(argc, argv); }
