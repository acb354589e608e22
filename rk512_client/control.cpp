// placeholder until the status query lands
#include "client_internal.h"
extern "C" RK512_API int rkm_control(int, unsigned char, unsigned char*, unsigned char*,
                                     unsigned char*, int) { return -14; }
