// placeholder until the job-slot release lands
#include "client_internal.h"
extern "C" RK512_API int rk512m_close_auftr(int, int, int) { return -14; }
