/*
 * Turns the two status numbers of a job into English text by searching two constant tables, one
 * for each kind of number. The single-number lookups and the combined one share the same linear
 * search, so a row added to a table reaches them and the span accessors alike. The tables live as
 * long as the program, so spans and text pointers taken from them stay valid; only the combined
 * lookup builds a string of its own.
 */
#include "status_causes.h"

#include <cstdio>

namespace rk512::causes {

namespace {

// One row per number; a new number goes in here, in
// python/rk512/_causes.py and in docs/line-status.md (all three are tested
// against each other).
constexpr NumberCause kStat3964[] = {
    {1,
     "no answer from the controller in time: no reaction, a block it sent broke off, or its repeat "
     "never came"},
    {2, "the controller is not ready to receive: it answered the start of our block with NAK"},
    {3, "the controller refused our block with NAK: damaged on the line"},
    {4, "the controller answered our block with a wrong character instead of DLE"},
    {5, "a block from the controller had a wrong block check character (BCC)"},
    {6, "a block from the controller had a broken DLE sequence"},
    {7, "parity error on the line: check the parity of both sides"},
    {8, "framing error on the line: check the speed and the stop bits of both sides"},
    {9, "receive overrun: characters from the controller were lost"},
    {10, "break on the line: cable unplugged or the controller restarting"},
    {11, "both sides bid for the line every time: give them different priorities"},
    {12, "the controller never acknowledged our block: switched off, unplugged or set differently"},
    {13, "a block from the controller was longer than the receive limit"},
    {14, "the controller's reaction telegram was malformed"},
    {15, "the controller's reaction telegram came out of sequence"},
    {16, "the line was lost during the job, or the server shut down"},
    {17, "line down: the server has no open line to the controller and keeps reopening it"},
    {18, "a block from the controller could not be stored"},
    {19, "internal: the line engine was handed a block while another was in flight"},
    {20, "line busy or noisy: the telegram did not get onto the line in time"},
    {21, "job withdrawn before it reached the line: its client gave up"},
};

// The numbers have gaps, so a row's position says nothing about its number: 0x14 stands in the
// fifth row.
constexpr NumberCause kRk512[] = {
    {0x0A, "the controller cannot reach the area (memory missing, access denied) or timed out"},
    {0x0C,
     "request refused: a data type, block number (at most 255 on the line) or word range the "
     "controller cannot take, or an error in the command telegram"},
    {0x10, "the controller found an error in the telegram header"},
    {0x12, "the controller does not allow this system command"},
    {0x14, "data block does not exist in the controller, or is not allowed"},
    {0x16, "the controller does not know the command (third command byte)"},
    {0x2A, "the controller's CPU is in STOP"},
    {0x32, "data block locked by a coupling flag that is still set"},
    {0x34, "the controller found a telegram of the wrong length"},
    {0x36, "the controller found an error in a continuation telegram (sequence)"},
};

// Compares the whole unsigned value, without cutting it to a byte: 0x10A does not match the row
// 0x0A and gives nullptr. Neither table has a row 0, so 0 gives nullptr too.
const char* find(std::span<const NumberCause> table, unsigned number) {
  for (const NumberCause& row : table)
    if (row.number == number) return row.text;
  return nullptr;
}

}  // namespace

std::span<const NumberCause> stat3964_causes() {
  return kStat3964;
}
std::span<const NumberCause> rk512_causes() {
  return kRk512;
}

const char* stat3964_cause(unsigned stat3964) {
  return find(kStat3964, stat3964);
}
const char* rk512_cause(unsigned stat512) {
  return find(kRk512, stat512);
}

std::string job_cause(unsigned stat3964, unsigned stat512) {
  // Large enough for either message below with a 32-bit number; the returned string copies the
  // text, so the buffer may end with the call.
  char unknown[64];
  // A line status hides the other number, even when it is unknown itself: (7, 0x14) gives the
  // parity text, (99, 0x14) names status 99 as unknown.
  if (stat3964 != 0) {
    if (const char* text = stat3964_cause(stat3964)) return text;
    std::snprintf(unknown, sizeof unknown, "3964R status %u, unknown to this program", stat3964);
    return unknown;
  }
  if (stat512 == 0) return "";
  if (const char* text = rk512_cause(stat512)) return text;
  // Padded to two hex digits as in the table: 5 reads 0x05.
  std::snprintf(unknown, sizeof unknown, "RK512 error number 0x%02X, unknown to this program",
                stat512);
  return unknown;
}

}  // namespace rk512::causes
