/*
 * Turns a line cause into the status byte of a job block and into an English text. Both public
 * functions look the cause up through the same search over one constant table, so a number and its
 * text come from the same row, and each has its own answer for a value without a row. Nothing here
 * changes at run time, so calls need no lock.
 */
#include "line_status.h"

namespace rk512::line {

namespace {

// Rows are matched by their cause and not by position, so their order is free. A byte cannot be
// mapped back to one cause: 1 stands for three of them, 4 and 12 for two each.
struct CauseEntry {
  LineCause cause;
  std::uint8_t stat3964;
  const char* text;
};

// The one table of line status numbers; docs/line-status.md shows it.
constexpr CauseEntry kCauses[] = {
    {LineCause::kNone, 0, "no error"},
    {LineCause::kReactionTimeout, 1, "reaction did not come within the reaction time"},
    {LineCause::kCharGap, 1, "character gap longer than ZVZ in a received block"},
    {LineCause::kRepeatMissing, 1, "repeat of a refused block did not come within the block wait"},
    {LineCause::kSetupNak, 2, "partner answered STX with NAK"},
    {LineCause::kEndNak, 3, "partner answered the end of block with NAK"},
    {LineCause::kSetupWrongChar, 4, "wrong character instead of DLE to STX"},
    {LineCause::kEndWrongChar, 4, "wrong character instead of DLE to the end of block"},
    {LineCause::kBcc, 5, "BCC error in a received block"},
    {LineCause::kDleSequence, 6, "DLE sequence error in a received block"},
    {LineCause::kParity, 7, "parity error"},
    {LineCause::kFraming, 8, "framing error"},
    {LineCause::kOverrun, 9, "receive overrun"},
    {LineCause::kBreak, 10, "break on the line"},
    {LineCause::kConflict, 11, "initialisation conflict not resolved (both sides same priority?)"},
    {LineCause::kSetupNoAck, 12, "no DLE to STX within QVZ"},
    {LineCause::kEndNoAck, 12, "no DLE to the end of block within QVZ"},
    {LineCause::kOverlong, 13, "received block longer than the receive limit"},
    {LineCause::kMalformedReaction, 14, "malformed reaction telegram"},
    {LineCause::kReactionOutOfOrder, 15, "reaction out of sequence"},
    {LineCause::kLineLost, 16, "line lost during the job"},
    {LineCause::kLineDown, 17, "line down when the job came"},
    {LineCause::kNotStored, 18, "received block could not be stored"},
    {LineCause::kBusy, 19, "line engine busy with another block"},
    {LineCause::kLineBusy, 20,
     "line busy or noisy: the telegram did not get onto the line in time"},
    {LineCause::kWithdrawn, 21, "job withdrawn before it reached the line: its client gave up"},
};

// Returns the first match, so a second row for the same cause would never be seen. Null means that
// no row has the cause, and both callers must handle it.
const CauseEntry* find(LineCause cause) {
  for (const CauseEntry& entry : kCauses) {
    if (entry.cause == cause) return &entry;
  }
  return nullptr;
}

}  // namespace

// For example kSetupNak gives 2, while a value of 200 cast to LineCause gives 255, a number that
// no row uses.
std::uint8_t stat3964_for(LineCause cause) {
  const CauseEntry* entry = find(cause);
  // Every enumerator is in the table (tested); an unknown value from a cast
  // still must not read as success.
  return entry ? entry->stat3964 : 255;
}

// The result points to a string literal: it is never null, stays valid for good and must not be
// freed.
const char* cause_text(LineCause cause) {
  const CauseEntry* entry = find(cause);
  return entry ? entry->text : "unknown line cause";
}

}  // namespace rk512::line
