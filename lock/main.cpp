#include "garvisto.h"

int main(int argc, char** argv) { garvisto_main(argc, argv); }
