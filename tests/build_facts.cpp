// Compiled with vorn-demo's own flags, so that the tests know what the build
// gave the program: the fortification level the C library's headers chose.
#include <cstring>

#ifdef __USE_FORTIFY_LEVEL
extern const int vorn_demo_fortify_level = __USE_FORTIFY_LEVEL;
#else
extern const int vorn_demo_fortify_level = 0;
#endif
