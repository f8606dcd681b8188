#include "programs/dremont/dremont.h"

int main(int argc, char** argv) { return dremont_main(argc, argv); }
