#include "run.h"

int main(int argc, char** argv) { return vetra::runMain(argc, argv); }
