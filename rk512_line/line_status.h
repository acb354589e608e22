// Why a line exchange or a job on the line failed, and the 3964R status
// byte each cause gives in a job block. The numbers are what clients and
// operators see: once published they never change and are never reused.
#pragma once

#include <cstdint>

namespace rk512::line {

enum class LineCause : std::uint8_t {
  kNone,
  // Sending: what ended the last attempt.
  kSetupNoAck,      // no DLE to our STX within QVZ
  kSetupNak,        // NAK to our STX (partner not ready)
  kSetupWrongChar,  // another character instead of DLE to our STX
  kEndNoAck,        // no DLE to our end of block within QVZ
  kEndNak,          // NAK to our end of block
  kEndWrongChar,    // another character instead of DLE to our end of block
  kConflict,        // both sides bid for the line and it could not be resolved
  // Receiving: what was wrong with a block the partner sent.
  kCharGap,        // more than ZVZ between two characters (or before the first)
  kRepeatMissing,  // after our NAK the repeat did not come within the block wait
  kBcc,            // block check character wrong
  kDleSequence,    // DLE followed by neither DLE nor ETX
  kParity,         // line errors flagged on a character
  kFraming,
  kOverrun,
  kBreak,
  kOverlong,   // more payload than the receive limit
  kNotStored,  // the owner could not store the block and refused it
  // The job on the line.
  kReactionTimeout,     // the reaction did not come within the reaction time
  kMalformedReaction,   // a reaction telegram of the wrong form or length
  kReactionOutOfOrder,  // a reaction of the wrong kind for the job's step
  kLineLost,            // the line went away during the job
  kLineDown,            // the line was already down when the job came
  kBusy,                // a block was handed to the engine while one was in flight
  kLineBusy,            // the job's telegram did not get onto the line within the line wait
  kWithdrawn,           // its client gave up on the job before it reached the line
};

// The 3964R status byte (stat3964) for a cause; 0 for kNone. 1 and 12 keep
// the meanings the clients' texts give them ("Timeout beim Empfang", "Timeout
// beim Senden"); every other cause has a number of its own.
std::uint8_t stat3964_for(LineCause cause);

// A short English description for logs and the trace.
const char* cause_text(LineCause cause);

}  // namespace rk512::line
