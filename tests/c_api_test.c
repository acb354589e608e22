/* The public header seen by a C99 program linked against the shared library:
 * C linkage of the functions, the exported variables, and the records laid
 * out as the library lays them out. The exit status names the first wrong
 * value (0 when all are right). */
#include "rk512_client.h"

static int same_text(const char *got, const char *expected) {
  while (*got != '\0' && *got == *expected) {
    ++got;
    ++expected;
  }
  return *got == *expected;
}

int main(void) {
  rk512_cstruct *first = getserver(0);
  rk512_cstruct *second = getserver(1);

  if (first == 0 || second == 0 || getserver(9) == 0) return 1;
  if (getserver(10) != 0 || getserver(-1) != 0) return 2;
  /* The library's array stride is the record size that C sees. */
  if ((unsigned char *)second - (unsigned char *)first != (long)sizeof(rk512_cstruct)) return 3;
  if (sizeof(rk_timer) != 16) return 4;

  if (shm_size != 57500) return 5;
  if (shm_auftr_blocks_anz != 64) return 6;
  if (shm_data_size != 49152) return 7;
  if (debug != 0) return 8;

  if (!same_text(rk_errortext(-1, 0, 20),
                 "Fetch mit Fehler beendet (*) RK512 : DB/DX nicht vorhanden/unzul\344ssig"))
    return 9;
  if (!same_text(clinit_result(-50), "\n +++ rk512_clinit: Fehlernummer -50 nicht bekannt\n"))
    return 10;
  return 0;
}
