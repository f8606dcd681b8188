#include "programs/kovrin/kovrin.h"

int main(int argc, char** argv) { return kovrin_main(argc, argv); }
