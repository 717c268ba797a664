/* Preloaded into the gauge's Wine process by test_exits: an exit handler that takes a second, as
   a busy machine can make those of the libraries behind Direct3D (Mesa, libGL). */
#include <unistd.h>

__attribute__((destructor)) static void take_a_second(void) { usleep(1000000); }
