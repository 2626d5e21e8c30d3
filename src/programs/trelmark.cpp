// The trelmark program.
#include "programs/registrations.h"
#include "programs/trelmark_main.h"

int main(int argc, char** argv) {
  // Registers the mode handlers first, because trelmark::main lists their ids when building its
  // parsers.
  trelmark::registerAll();
  return trelmark::main(argc, argv);
}
