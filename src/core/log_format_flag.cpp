#include "core/log_format_flag.h"

#include "base/log.h"

namespace korva {

void addLogFormatFlag(cli::FlagSet& flags) {
  // The logger holds the format; the text itself is kept only for the flag's bookkeeping.
  static std::string given;
  flags.addString("log-format", &given, "text", "Format of log lines: text or json (one object per line)")
      .withConversion([](std::string_view value) -> Result<std::string> {
        auto format = parseLogFormat(value);
        if (!format) return fail(format.error());
        setLogFormat(*format);
        return std::string(value);
      });
}

}  // namespace korva
