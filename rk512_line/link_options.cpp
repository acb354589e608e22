/*
 * Turns the server's command-line choices and the rc-file's line settings into one LinkOptions. A
 * choice left at its "not set" value is filled in from the line's speed or from the reaction time
 * settled just before it.
 */
#include "link_options.h"

#include <cstddef>

#include "rk512_job.h"

namespace rk512::line {

Procedure procedure_of(const LineOptions& options) {
  return options.plain_3964 ? Procedure::k3964 : Procedure::k3964R;
}

LinkOptions link_options_for(const LineSettings& settings, const LineOptions& options) {
  LinkOptions link_options;
  link_options.engine = engine_settings(settings, procedure_of(options));
  link_options.engine.nak_before_retry = options.nak_before_retry;
  link_options.engine.yielded_attempt_counts = options.yielded_attempt_counts;
  link_options.job.max_data_bytes = static_cast<std::size_t>(settings.max_data_bytes);
  link_options.job.dx_form = options.dx_form;
  // Anything not above 0 means "by the speed": at 9600 baud the job waits 5000 ms for a reaction.
  link_options.reaction_ms = options.reaction_ms > 0
                                 ? static_cast<std::uint32_t>(options.reaction_ms)
                                 : reaction_time_ms(static_cast<std::uint32_t>(settings.baud));
  // The reaction time must be settled by now, as -1 copies it here and below. A 0 is a choice of
  // its own and stays 0.
  link_options.late_reaction_guard_ms =
      options.late_reaction_guard_ms >= 0
          ? static_cast<std::uint32_t>(options.late_reaction_guard_ms)
          : link_options.reaction_ms;
  link_options.line_wait_ms = options.line_wait_ms >= 0
                                  ? static_cast<std::uint32_t>(options.line_wait_ms)
                                  : link_options.reaction_ms;
  link_options.own_telegram_error = options.own_telegram_error;
  link_options.baud = settings.baud;
  link_options.bits_per_character = bits_per_character(settings);
  return link_options;
}

}  // namespace rk512::line
