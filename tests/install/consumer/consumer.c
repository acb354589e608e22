/* Writes three words into DB100 through the server named by the rc-file,
 * fetches them back and compares: exit status 0 when they came back. */
#include <stdio.h>
#include <unistd.h>

#include "rk512_client.h"

int main(int argc, char** argv) {
  uint16_t words[3], back[3] = {0, 0, 0};
  unsigned char stat3964 = 0, stat512 = 0;
  int code, job, i;

  if (argc != 2) {
    fprintf(stderr, "usage: consumer RCFILE\n");
    return 2;
  }
  code = rk512m_open_shm(0, argv[1], 10);
  if (code != 0) {
    fprintf(stderr, "consumer: open: %d%s", code, clinit_result(code));
    return 1;
  }
  job = rk512m_open_auftr(0, 64, 10);
  if (job < 0) {
    fprintf(stderr, "consumer: job: %d%s", job, clinit_result(job));
    rk512m_close_shm(0, 10);
    return 1;
  }
  /* Words of this process, so that an earlier run's words do not pass. */
  for (i = 0; i < 3; ++i) words[i] = (uint16_t)(getpid() + i);
  code =
      rkm_write(0, (unsigned char)job, words, 'D', 100, 0, 3, 255, 15, 0, 10, &stat3964, &stat512);
  /* A blocking write gives 2 when done, a blocking fetch 0. */
  if (code == RK512_WRITE_DONE)
    code =
        rkm_fetch(0, (unsigned char)job, back, 'D', 100, 0, 3, 255, 15, 0, 10, &stat3964, &stat512);
  if (code != RK512_OK) {
    fprintf(stderr, "consumer: transfer: %d %s\n", code, rk_errortext(code, stat3964, stat512));
    rk512m_close_shm(0, 10);
    return 1;
  }
  rk512m_close_auftr(0, job, 10);
  rk512m_close_shm(0, 10);
  for (i = 0; i < 3; ++i) {
    if (back[i] != words[i]) {
      fprintf(stderr, "consumer: word %d came back as %u, not %u\n", i, back[i], words[i]);
      return 1;
    }
  }
  printf("consumer: 3 words written and fetched back\n");
  return 0;
}
