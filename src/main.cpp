#include "lib.hpp"

int main(int argc, char** argv) { return corvalen::run(argc, argv); }
