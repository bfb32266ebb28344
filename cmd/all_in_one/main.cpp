#include "internal/mynode/mynode.h"

int main(int argc, char** argv) { return mynode::Main(argc, argv); }
