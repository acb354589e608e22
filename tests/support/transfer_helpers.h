// Helpers of the transfer tests: a data address with defaults that pass
// every check, one call for each kind of request, and a client attached to a
// private segment with one job block granted to it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "rk512_client.h"
#include "test_support.h"

namespace rk512::test {

struct Address {
  int server_nr = 0;
  unsigned char auftr_nr = 0;
  char dwtyp = 'D';
  unsigned short dbnr = 100;
  int dwnr = 0;
  int dwanz = 10;
  unsigned char kmbyte = 255;
  unsigned char kmbit = 15;
  unsigned char cpu_nr = 0;
  int timeout_s = 0;
  int raster = 1000;
};

enum class Kind {
  kWrite,
  kWritePrio,
  kWriteStrt,
  kWritePrioStrt,
  kFetch,
  kFetchPrio,
  kFetchStrt,
  kFetchPrioStrt,
  kPoll
};

inline const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kWrite:
      return "rkm_write";
    case Kind::kWritePrio:
      return "rkm_write_prio";
    case Kind::kWriteStrt:
      return "rkm_write_strt";
    case Kind::kWritePrioStrt:
      return "rkm_write_prio_strt";
    case Kind::kFetch:
      return "rkm_fetch";
    case Kind::kFetchPrio:
      return "rkm_fetch_prio";
    case Kind::kFetchStrt:
      return "rkm_fetch_strt";
    case Kind::kFetchPrioStrt:
      return "rkm_fetch_prio_strt";
    case Kind::kPoll:
      return "rkm_poll";
  }
  return "?";
}

inline int call_request(Kind kind, const Address& a, std::uint16_t* words, unsigned char* stat3964,
                        unsigned char* stat512) {
  switch (kind) {
    case Kind::kWrite:
      return rkm_write(a.server_nr, a.auftr_nr, words, a.dwtyp, a.dbnr, a.dwnr, a.dwanz, a.kmbyte,
                       a.kmbit, a.cpu_nr, a.timeout_s, stat3964, stat512);
    case Kind::kWritePrio:
      return rkm_write_prio(a.server_nr, a.auftr_nr, words, a.dwtyp, a.dbnr, a.dwnr, a.dwanz,
                            a.kmbyte, a.kmbit, a.cpu_nr, a.timeout_s, stat3964, stat512);
    case Kind::kWriteStrt:
      return rkm_write_strt(a.server_nr, a.auftr_nr, words, a.dwtyp, a.dbnr, a.dwnr, a.dwanz,
                            a.kmbyte, a.kmbit, a.cpu_nr, a.timeout_s, stat3964, stat512);
    case Kind::kWritePrioStrt:
      return rkm_write_prio_strt(a.server_nr, a.auftr_nr, words, a.dwtyp, a.dbnr, a.dwnr, a.dwanz,
                                 a.kmbyte, a.kmbit, a.cpu_nr, a.timeout_s, stat3964, stat512);
    case Kind::kFetch:
      return rkm_fetch(a.server_nr, a.auftr_nr, words, a.dwtyp, a.dbnr, a.dwnr, a.dwanz, a.kmbyte,
                       a.kmbit, a.cpu_nr, a.timeout_s, stat3964, stat512);
    case Kind::kFetchPrio:
      return rkm_fetch_prio(a.server_nr, a.auftr_nr, words, a.dwtyp, a.dbnr, a.dwnr, a.dwanz,
                            a.kmbyte, a.kmbit, a.cpu_nr, a.timeout_s, stat3964, stat512);
    case Kind::kFetchStrt:
      return rkm_fetch_strt(a.server_nr, a.auftr_nr, words, a.dwtyp, a.dbnr, a.dwnr, a.dwanz,
                            a.kmbyte, a.kmbit, a.cpu_nr, a.timeout_s, stat3964, stat512);
    case Kind::kFetchPrioStrt:
      return rkm_fetch_prio_strt(a.server_nr, a.auftr_nr, words, a.dwtyp, a.dbnr, a.dwnr, a.dwanz,
                                 a.kmbyte, a.kmbit, a.cpu_nr, a.timeout_s, stat3964, stat512);
    case Kind::kPoll:
      return rkm_poll(a.server_nr, a.auftr_nr, words, a.dwtyp, a.dbnr, a.dwnr, a.dwanz, a.kmbyte,
                      a.kmbit, a.cpu_nr, a.timeout_s, stat3964, stat512, a.raster);
  }
  return 1;
}

// Attaches record 0 to seg (every block not allocated, block `block` granted
// to this process with the given buffer) and opens client job 0 on it
// directly, as a link exchange would have.
inline void attach_with_block(const PrivateSegment& seg, int block, std::int32_t data_offset,
                              std::int32_t data_size) {
  seg.init_like_server();
  seg.grant_block(block, getpid(), data_offset, data_size);
  ASSERT_EQ(rk512m_open_shm(0, seg.write_rc().c_str(), 60), RK512_OK);
  getserver(0)->auftr[0].shm_auftr_nr = static_cast<std::int16_t>(block);
}

// The block's buffer of a granted block.
inline std::uint16_t* block_words(const PrivateSegment& seg, std::int32_t data_offset) {
  return reinterpret_cast<std::uint16_t*>(seg.view().data_area() + data_offset);
}

// Opens a job slot over the whole data area on connection 0, asking again
// until the server has reclaimed what others held: the entry, or the last
// refusal once timeout_ms have passed.
inline int open_whole_data_area(int timeout_ms) {
  int whole = -1;
  wait_until(
      [&] {
        whole = rk512m_open_auftr(0, shm::kDataSize, 1);
        return whole >= 0;
      },
      timeout_ms);
  return whole;
}

}  // namespace rk512::test
