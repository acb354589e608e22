/* The public header seen by a C99 program linked against the shared library:
 * C linkage of the functions, the exported variables, and the records laid
 * out as the library lays them out. The exit status names the first wrong
 * value (0 when all are right). */
#include "rk512_client.h"

static int same_text(const char* got, const char* expected) {
  while (*got != '\0' && *got == *expected) {
    ++got;
    ++expected;
  }
  return *got == *expected;
}

int main(void) {
  rk512_cstruct* first = getserver(0);
  rk512_cstruct* second = getserver(1);

  if (first == 0 || second == 0 || getserver(9) == 0) return 1;
  if (getserver(10) != 0 || getserver(-1) != 0) return 2;
  /* The library's array stride is the record size that C sees. */
  if ((unsigned char*)second - (unsigned char*)first != (long)sizeof(rk512_cstruct)) return 3;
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

  /* The named result codes are usable in C and keep their values. */
  {
    static const struct {
      int named, value;
    } codes[] = {
        {RK512_OK, 0},
        {RK512_FETCH_DONE, 1},
        {RK512_WRITE_DONE, 2},
        {RK512_POLL_DATA, 3},
        {RK512_FETCH_FAILED, -1},
        {RK512_WRITE_FAILED, -2},
        {RK512_POLL_FAILED, -3},
        {RK512_BAD_DWTYP, -4},
        {RK512_BAD_DBNR, -5},
        {RK512_BAD_DWNR, -6},
        {RK512_BAD_DWANZ, -7},
        {RK512_BAD_DWNR_DWANZ, -8},
        {RK512_BAD_KMBIT, -9},
        {RK512_BAD_CPU_NR, -10},
        {RK512_BUFFER_TOO_SMALL, -11},
        {RK512_BAD_BLOCK, -12},
        {RK512_BLOCK_LOST, -13},
        {RK512_JOB_NOT_OPEN, -14},
        {RK512_FETCH_NOT_ACTIVE, -15},
        {RK512_BAD_JOB_NR, -16},
        {RK512_STEP_ORDER, -17},
        {RK512_BAD_FUNKTION, -18},
        {RK512_NO_FREE_ENTRY, -20},
        {RK512_BAD_SERVER_NR, -50},
        {RK512_TIMEOUT, -99},
        {RK512_SHUTDOWN, -100},
        {RK512_RC_NOT_FOUND, -1},
        {RK512_RC_ERROR, -2},
        {RK512_NO_SEGMENT, -4},
        {RK512_NO_FREE_BLOCK, -6},
        {RK512_NO_BUFFER, -7},
        {RK512_ANSWER_OFFSET, 20},
    };
    unsigned i;
    for (i = 0; i < sizeof codes / sizeof codes[0]; ++i)
      if (codes[i].named != codes[i].value) return 100 + (int)i;
  }
  return 0;
}
