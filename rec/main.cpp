#include "rec/cli.h"

int main(int argc, char** argv) { return pelmora::rec::Main(argc, argv); }
