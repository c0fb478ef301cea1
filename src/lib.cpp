#include "lib.hpp"

namespace corvalen {

int run(int argc, char** argv) { return 0; }

}  // namespace corvalen
