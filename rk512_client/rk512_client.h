/*
 * rk512_client: client library of the RK512 PLC link.
 *
 * An application attaches to the segment that rk512_server created, opens
 * job slots on it and hands the server transfers: FETCH data words from a
 * data block of the controller, WRITE words into one, or POLL a range at a
 * fixed raster. Each transfer comes blocking or started; a started job is
 * followed with rkm_control.
 *
 * The result codes, the layout of the records below and the values of the
 * exported variables never change and are never reused for another meaning.
 *
 * Threads: the library is single-threaded and not reentrant. All its state
 * is static; call it from one thread only.
 *
 * Signals: every wait naps on the process's real-time interval timer. The
 * library takes over SIGALRM and ITIMER_REAL of the whole process: after its
 * first nap SIGALRM stays ignored between naps and the interval timer is
 * disarmed. An application must not use either for itself. During a nap
 * SIGALRM is blocked except while the nap waits; other signals that the
 * application catches run their handlers to the end and the nap goes on.
 * Each nap returns with the caller's signal mask exactly as it found it.
 *
 * Child programs: an ignored signal stays ignored across exec, so a program
 * that the application starts after a nap begins with SIGALRM ignored. Its
 * alarm-based timeouts that rely on the default action (alarm() or
 * setitimer without a handler of its own) never fire, and a shell started
 * so cannot even trap SIGALRM. Reset SIGALRM to its default in the child:
 * call signal(SIGALRM, SIG_DFL) between fork and exec, or, with posix_spawn,
 * add SIGALRM to the set given to posix_spawnattr_setsigdefault and set
 * POSIX_SPAWN_SETSIGDEF with posix_spawnattr_setflags. system() and popen()
 * leave no place for that: start such programs with fork and exec or with
 * posix_spawn. The library itself keeps SIGALRM ignored between its naps.
 *
 * Buffers: the caller owns every buffer. A started fetch and a poll keep the
 * address of the caller's buffer until rkm_control has delivered the data
 * (for a poll: until the job is closed), so the buffer must stay valid that
 * long and hold at least the requested number of words.
 */
#ifndef RK512_CLIENT_H
#define RK512_CLIENT_H

#include <stdint.h>

#if defined(RK512_CLIENT_BUILD)
#define RK512_API __attribute__((visibility("default")))
#else
#define RK512_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- records ----------------------------------------------------------- */

/* Timeout timer: 100 clock ticks per second, tick arithmetic modulo 2^32. */
typedef struct rk_timer {
  int32_t start_ticks; /* clock value when armed */
  int32_t end_ticks;   /* clock value at which it runs out */
  int32_t total_ms;    /* armed duration */
  int32_t rest_ms;     /* remaining ms as of the last read, never negative */
} rk_timer;

/* Client job entry, one per client job number. */
typedef struct rk512_cauftr {
  int16_t shm_auftr_nr;    /* server job block 0..63; -1 = entry free */
  uint8_t funktion;        /* job last started: 1 fetch, 2 write, 3 poll, 0 none */
  int16_t schritt;         /* step of a started job; -1 = none running */
  uint8_t stat3964;        /* 3964R status byte as last read */
  uint8_t stat512;         /* RK512 status byte as last read */
  int16_t result;          /* last result of the job on this entry */
  uint16_t* dst;           /* caller's buffer of a started fetch or poll */
  rk_timer timer;          /* the job's timeout timer */
  int32_t timeout_s;       /* poll timeout in seconds, to re-arm after each set */
  uint8_t timeout_on;      /* 1 when the job runs under a timeout */
  int32_t dwanz_requested; /* words a started fetch or poll asked for */
} rk512_cauftr;

/* Connection record, one per server number 0..9. */
typedef struct rk512_cstruct {
  unsigned char* shm_ptr; /* attach address; (unsigned char *)-1 after a failed attach */
  char shm_name[512];     /* key path of the segment */
  int16_t open;           /* 1 while attached */
  int32_t pid;            /* client's process id, taken at attach */
  int32_t link_timeout;   /* passed to the server with every link request */
  rk512_cauftr auftr[10]; /* client job entries, index = client job number */
} rk512_cstruct;

/* ---- exported variables -------------------------------------------------- */

RK512_API extern int debug;                /* 0..10, from CLIENTDEBUG */
RK512_API extern int shm_size;             /* 57500 */
RK512_API extern int shm_auftr_blocks_anz; /* 64 */
RK512_API extern int shm_data_size;        /* 49152 */

/* ---- result codes ---------------------------------------------------------
 * These values never change and are never reused for another meaning.
 * Transfers, job slots and the status query return them; 0 or above is
 * success. Texts: rk_errortext. */
#define RK512_OK 0                /* success; status query: the job still runs */
#define RK512_FETCH_DONE 1        /* started fetch finished, data delivered */
#define RK512_WRITE_DONE 2        /* write finished */
#define RK512_POLL_DATA 3         /* one poll data set delivered; the poll goes on */
#define RK512_FETCH_FAILED (-1)   /* fetch ended with a line error (see the status bytes) */
#define RK512_WRITE_FAILED (-2)   /* write ended with a line error */
#define RK512_POLL_FAILED (-3)    /* poll ended with a line error */
#define RK512_BAD_DWTYP (-4)      /* data type neither 'D' nor 'X' */
#define RK512_BAD_DBNR (-5)       /* data block number below 2 */
#define RK512_BAD_DWNR (-6)       /* first data word outside 0..255 */
#define RK512_BAD_DWANZ (-7)      /* word count outside 1..2048 */
#define RK512_BAD_DWNR_DWANZ (-8) /* first word plus count passes 2048 words */
#define RK512_BAD_KMBIT (-9)      /* coupling-flag bit not allowed */
#define RK512_BAD_CPU_NR (-10)    /* CPU number above 15 */
#define RK512_BUFFER_TOO_SMALL \
  (-11)                          /* the job block's buffer is too small, or outside the data area */
#define RK512_BAD_BLOCK (-12)    /* job block index outside 0..63; rkm_poll: job number above 9 */
#define RK512_BLOCK_LOST (-13)   /* the job block no longer belongs to this process */
#define RK512_JOB_NOT_OPEN (-14) /* job not open, or record not attached */
#define RK512_FETCH_NOT_ACTIVE \
  (-15)                           /* set by the server only: started as a write, fetch not active */
#define RK512_BAD_JOB_NR (-16)    /* client job number outside 0..9 */
#define RK512_STEP_ORDER (-17)    /* status query: step of a started job out of order */
#define RK512_BAD_FUNKTION (-18)  /* status query: job function none of fetch, write, poll */
#define RK512_NO_FREE_ENTRY (-20) /* opening: no free client job entry, or record not attached */
#define RK512_BAD_SERVER_NR (-50) /* server number outside 0..9 */
#define RK512_TIMEOUT (-99)       /* an armed timeout ran out */
#define RK512_SHUTDOWN (-100)     /* the server shuts down */

/* Set-up codes of rk512m_open_shm and rk512m_open_auftr (texts:
 * clinit_result): 0 success; the server's other refusals answer a come back
 * as a - RK512_ANSWER_OFFSET; -20, -50, -99 and -100 as above. */
#define RK512_RC_NOT_FOUND (-1)  /* rc-file not found or not readable */
#define RK512_RC_ERROR (-2)      /* a line failed, or the rc-file is no regular file or > 1 MiB */
#define RK512_NO_SEGMENT (-4)    /* no connection to the segment */
#define RK512_NO_FREE_BLOCK (-6) /* the server has no free job block (its answer 14) */
#define RK512_NO_BUFFER (-7)     /* the server has no buffer of sufficient size (its answer 13) */
#define RK512_ANSWER_OFFSET 20

/* ---- connection set-up -------------------------------------------------- */

/* Reads the rc-file, attaches the server's segment and marks all ten client
 * job entries free. link_timeout, in seconds, is kept in the record and
 * handed to the server with every job-block request of rk512m_open_auftr:
 * the server gives a stalled link exchange up after min(link_timeout, 5) s
 * (5 s when 0 or less). Returns 0, -50, -1 (rc-file not found, or not
 * readable, such as a directory), -2 (a line failed its evaluation, or the
 * rc-file is no regular file or is larger than 1 MiB) or -4
 * (no segment). Called on a record that is already attached it attaches
 * once more and frees the entries without releasing their blocks. */
RK512_API int rk512m_open_shm(int server_nr, const char* rcfile, int link_timeout);

/* Releases every open job of the record (each with timeout_s seconds, each
 * printing "Freigabe von Auftrag %i") and detaches. Returns 0, -50, or the
 * code of the last release that failed (-1..-9 reported as code - 10). */
RK512_API int rk512m_close_shm(int server_nr, int timeout_s);

/* Prints connection record 0 to standard output. */
RK512_API void print_stru(void);

/* The connection record of server_nr, or NULL outside 0..9. */
RK512_API rk512_cstruct* getserver(int server_nr);

/* ---- job slots -------------------------------------------------------------- */

/* Obtains a job block with a buffer of bufsize bytes from the server, waiting
 * at most timeout_s seconds (50 ms naps). Returns the client job number 0..9
 * or -20, -50, -99, -100, -6, -7, answer - 20. A block index granted while
 * an older entry of this process on the same segment still names it (its
 * block was lost, for instance to a restart of the server) frees that entry:
 * its calls give -14 from then on. */
RK512_API int rk512m_open_auftr(int server_nr, int bufsize, int timeout_s);

/* Gives the job block back to the server and frees the entry, waiting at
 * most timeout_s seconds. Returns 0, -12, -13, -14, -16, -50, -99 or -100;
 * on -99 and -100 the entry stays open. */
RK512_API int rk512m_close_auftr(int server_nr, int auftr_nr, int timeout_s);

/* ---- transfers -----------------------------------------------------------
 * Common arguments: server_nr 0..9; auftr_nr client job number 0..9; buffer
 * the words (at least dwanz); dwtyp 'D' (DB) or 'X' (DX); dbnr >= 2; dwnr
 * 0..255; dwanz 1..2048 with dwnr + dwanz <= 2048; kmbit 0..7 with any kmbyte,
 * or 15 with kmbyte 255 (no coupling flag); cpu_nr 0..15; timeout_s > 0 bounds
 * the exchange, 0 or less waits without limit; stat3964/stat512 receive the
 * block's status bytes (set to 0 first).
 * Blocking forms wait until the server has finished (naps of 10 and 100 ms);
 * started forms return 0 after the hand-over, the job is then followed with
 * rkm_control. A shutdown (-100) and a timeout (-99) seen when the exchange
 * ends win over its result, even when the request was handed over in the
 * last pass: the job may then still run on the server.
 * Every look of a call checks that the block still belongs to this process;
 * a block that was taken from it meanwhile (wiped by a restarted server, or
 * given to another client) ends the call with -13 at that look, with no
 * words delivered to buffer and none written into the block from then on.
 */

/* Blocking write: returns 2 on success, -2 on a line error. */
RK512_API int rkm_write(int server_nr, unsigned char auftr_nr, const uint16_t* buffer, char dwtyp,
                        unsigned short dbnr, int dwnr, int dwanz, unsigned char kmbyte,
                        unsigned char kmbit, unsigned char cpu_nr, int timeout_s,
                        unsigned char* stat3964, unsigned char* stat512);
RK512_API int rkm_write_prio(int server_nr, unsigned char auftr_nr, const uint16_t* buffer,
                             char dwtyp, unsigned short dbnr, int dwnr, int dwanz,
                             unsigned char kmbyte, unsigned char kmbit, unsigned char cpu_nr,
                             int timeout_s, unsigned char* stat3964, unsigned char* stat512);
/* Started write: returns 0 after the hand-over. */
RK512_API int rkm_write_strt(int server_nr, unsigned char auftr_nr, const uint16_t* buffer,
                             char dwtyp, unsigned short dbnr, int dwnr, int dwanz,
                             unsigned char kmbyte, unsigned char kmbit, unsigned char cpu_nr,
                             int timeout_s, unsigned char* stat3964, unsigned char* stat512);
RK512_API int rkm_write_prio_strt(int server_nr, unsigned char auftr_nr, const uint16_t* buffer,
                                  char dwtyp, unsigned short dbnr, int dwnr, int dwanz,
                                  unsigned char kmbyte, unsigned char kmbit, unsigned char cpu_nr,
                                  int timeout_s, unsigned char* stat3964, unsigned char* stat512);

/* Blocking fetch: returns 0 with the words in buffer, -1 on a line error. */
RK512_API int rkm_fetch(int server_nr, unsigned char auftr_nr, uint16_t* buffer, char dwtyp,
                        unsigned short dbnr, int dwnr, int dwanz, unsigned char kmbyte,
                        unsigned char kmbit, unsigned char cpu_nr, int timeout_s,
                        unsigned char* stat3964, unsigned char* stat512);
RK512_API int rkm_fetch_prio(int server_nr, unsigned char auftr_nr, uint16_t* buffer, char dwtyp,
                             unsigned short dbnr, int dwnr, int dwanz, unsigned char kmbyte,
                             unsigned char kmbit, unsigned char cpu_nr, int timeout_s,
                             unsigned char* stat3964, unsigned char* stat512);
/* Started fetch: returns 0 after the hand-over and a 10 ms nap; buffer must
 * stay valid until rkm_control has returned 1. */
RK512_API int rkm_fetch_strt(int server_nr, unsigned char auftr_nr, uint16_t* buffer, char dwtyp,
                             unsigned short dbnr, int dwnr, int dwanz, unsigned char kmbyte,
                             unsigned char kmbit, unsigned char cpu_nr, int timeout_s,
                             unsigned char* stat3964, unsigned char* stat512);
RK512_API int rkm_fetch_prio_strt(int server_nr, unsigned char auftr_nr, uint16_t* buffer,
                                  char dwtyp, unsigned short dbnr, int dwnr, int dwanz,
                                  unsigned char kmbyte, unsigned char kmbit, unsigned char cpu_nr,
                                  int timeout_s, unsigned char* stat3964, unsigned char* stat512);

/* Poll: the server reads the range every raster ms; each data set is
 * delivered into buffer by rkm_control (result 3). Returns 0 after the
 * hand-over; a job number above 9 gives -12. buffer must stay valid until the
 * job is closed. timeout_s > 0 bounds the wait for each data set. */
RK512_API int rkm_poll(int server_nr, unsigned char auftr_nr, uint16_t* buffer, char dwtyp,
                       unsigned short dbnr, int dwnr, int dwanz, unsigned char kmbyte,
                       unsigned char kmbit, unsigned char cpu_nr, int timeout_s,
                       unsigned char* stat3964, unsigned char* stat512, int raster);

/* ---- status query ----------------------------------------------------------
 * Naps wait_ms (if above 0), looks once at the job and returns without
 * waiting: 0 while it runs, 1 fetch done (words copied into the buffer named
 * at the start), 2 write done, 3 one poll data set delivered, or a negative
 * code. A finished job returns its stored result again. auftr_nr 100 naps
 * only and returns 0. Prints nothing. funktion receives the entry's job
 * function (1 fetch, 2 write, 3 poll, 0 none) once the server, job and
 * block checks have passed; a refused query leaves it untouched. stat3964
 * and stat512 are set to 0 first and then receive the status bytes. */
RK512_API int rkm_control(int server_nr, unsigned char auftr_nr, unsigned char* funktion,
                          unsigned char* stat3964, unsigned char* stat512, int wait_ms);

/* ---- texts (ISO 8859-1) ------------------------------------------------------
 * Both return a static buffer of their own, valid until their next call. */

/* Text for a transfer or status query result, with the status bytes for
 * -1, -2 and -3. */
RK512_API char* rk_errortext(int code, int stat3964, int stat512);

/* Text for a set-up result of rk512m_open_shm or rk512m_open_auftr. */
RK512_API char* clinit_result(int code);

#ifdef __cplusplus
}
#endif

#endif /* RK512_CLIENT_H */
