// The TOML library's implementation, compiled with the fuzz build's flags in place
// of the shared library, so that the fuzzer sees into the parser.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
