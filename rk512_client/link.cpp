// placeholder until the job-slot opening lands
#include "client_internal.h"
extern "C" RK512_API int rk512m_open_auftr(int, int, int) { return -20; }
