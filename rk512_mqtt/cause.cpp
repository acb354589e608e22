/*
 * Turns the library's result codes into English phrases. Two tables pair codes with texts, one for
 * transfers and one for set-up calls, and each public function searches its own. A code that its
 * table lacks still gives a phrase with the number in it, so the caller gets a text for any code.
 * Nothing here keeps state between calls.
 */
#include "cause.h"

#include <cstdio>

#include "rk512_client.h"
#include "status_causes.h"

namespace rk512::mqtt {

namespace {

struct CodeText {
  int code;
  const char* text;
};

constexpr CodeText kResultTexts[] = {
    {RK512_BAD_DWTYP, "bad data type"},
    {RK512_BAD_DBNR, "bad data block number"},
    {RK512_BAD_DWNR, "first data word out of range"},
    {RK512_BAD_DWANZ, "word count out of range"},
    {RK512_BAD_DWNR_DWANZ, "the range passes the end of the data block"},
    {RK512_BAD_KMBIT, "bad coupling flag"},
    {RK512_BAD_CPU_NR, "bad CPU number"},
    {RK512_BUFFER_TOO_SMALL, "the job's buffer on the server is too small"},
    {RK512_BAD_BLOCK, "bad job number"},
    {RK512_BLOCK_LOST, "the job block was taken away (the server restarted)"},
    {RK512_JOB_NOT_OPEN, "the job is not open (the link to the server was lost)"},
    {RK512_BAD_JOB_NR, "bad client job number"},
    {RK512_STEP_ORDER, "the job's steps went out of order"},
    {RK512_BAD_FUNKTION, "the job has no function"},
    {RK512_TIMEOUT, "no answer from the server in time"},
    {RK512_SHUTDOWN, "the server shuts down"},
};

// RK512_TIMEOUT stands in both tables with different texts. One merged table would give the first
// match for both kinds of call.
constexpr CodeText kSetupTexts[] = {
    {RK512_RC_NOT_FOUND, "the rc-file cannot be read"},
    {RK512_RC_ERROR, "the rc-file has a bad line"},
    {RK512_NO_SEGMENT, "no server runs (no segment under the rc-file's key)"},
    {RK512_NO_FREE_BLOCK, "the server has no free job block"},
    {RK512_NO_BUFFER, "the server has no buffer of that size"},
    {RK512_NO_FREE_ENTRY, "no free client job entry"},
    {RK512_TIMEOUT, "the server did not answer the request for a job block in time"},
    {RK512_SHUTDOWN, "the server shuts down"},
};

template <std::size_t N>
const char* find(const CodeText (&table)[N], int code) {
  for (const CodeText& entry : table)
    if (entry.code == code) return entry.text;
  return nullptr;
}

// The longest phrase passed in has 44 characters; with a space, an int and the end mark it stays
// within the 80 bytes.
std::string numbered(const char* what, int code) {
  char text[80];
  std::snprintf(text, sizeof text, "%s %d", what, code);
  return text;
}

}  // namespace

std::string transfer_cause(int code, int stat3964, int stat512) {
  if (code == RK512_FETCH_FAILED || code == RK512_WRITE_FAILED || code == RK512_POLL_FAILED) {
    // The line status goes first: when both bytes are non-zero, the line error is told and stat512
    // is left out.
    if (stat3964 != 0) {
      const char* text = causes::stat3964_cause(static_cast<unsigned>(stat3964));
      return std::string("line error: ") + (text ? text : numbered("3964R status", stat3964));
    }
    if (stat512 != 0) {
      const char* text = causes::rk512_cause(static_cast<unsigned>(stat512));
      char number[16];
      std::snprintf(number, sizeof number, " (0x%02X)", stat512);
      // If rk512_cause returns null for 23, the text is "controller error: RK512 error 23 (0x17)".
      return std::string("controller error: ") + (text ? text : numbered("RK512 error", stat512)) +
             number;
    }
    return "the job failed without a line or controller error";
  }
  if (const char* text = find(kResultTexts, code)) return text;
  return numbered("result", code);
}

std::string setup_cause(int code) {
  // The table goes first, so a code with its own text is never told as an answer number. With the
  // offset of 20, a code of -17 that the table lacks is told as answer 3.
  if (const char* text = find(kSetupTexts, code)) return text;
  // rk512m_open_auftr gives the server's other refusals as answer - 20.
  if (code < 0 && code > -RK512_ANSWER_OFFSET)
    return numbered("the server refused the job block with answer", code + RK512_ANSWER_OFFSET);
  return numbered("set-up result", code);
}

}  // namespace rk512::mqtt
