/*
 * Compiles the --grep pattern once with RE2, then tests entries against it as they are printed.
 * make is the entry point: it turns a pattern that does not compile into an error, so a printer it
 * returns holds either a usable expression or null, and print asks keeps about each entry. The
 * filter looks at e.text(), while the output is the whole e.line passed through visibleRecord.
 */
#include "cluster/log_printer.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/output.h"
#include "base/strings.h"

namespace korva::cluster {

namespace {

// The wording Go's regexp package uses for each kind of syntax error.
const char* syntaxErrorText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "invalid regular expression";
  }
}

}  // namespace

// Defined here so that the header needs only a forward declaration and its users do not include
// RE2.
struct LinePrinter::Expression {
  explicit Expression(const std::string& pattern) : re(pattern, options()) {}
  static RE2::Options options() {
    RE2::Options o;
    // RE2 logs a pattern that fails to compile by default; make already returns that error to the
    // caller.
    o.set_log_errors(false);
    return o;
  }
  RE2 re;
};

LinePrinter::LinePrinter(std::unique_ptr<Expression> expression) : expression_(std::move(expression)) {}
// The move operations and the destructor are defaulted here rather than in the header because
// unique_ptr must see the complete Expression to delete it.
LinePrinter::LinePrinter(LinePrinter&&) noexcept = default;
LinePrinter& LinePrinter::operator=(LinePrinter&&) noexcept = default;
LinePrinter::~LinePrinter() = default;

Result<LinePrinter> LinePrinter::make(const std::string& pattern) {
  if (pattern.empty()) return LinePrinter(nullptr);
  auto expression = std::make_unique<Expression>(pattern);
  if (!expression->re.ok()) {
    Error cause = errorf("error parsing regexp: {}: `{}`", syntaxErrorText(expression->re.error_code()),
                         expression->re.error_arg());
    return fail(wrapf(cause, "invalid --grep regex"));
  }
  return LinePrinter(std::move(expression));
}

bool LinePrinter::keeps(const entry& e) const {
  if (!expression_) return true;
  std::string_view text = e.text();
  // PartialMatch searches anywhere in the text, so the pattern error keeps "an error here" without
  // needing .* around it.
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), expression_->re);
}

void LinePrinter::print(const std::vector<entry>& entries, std::ostream& out) const {
  for (const auto& e : entries)
    if (keeps(e)) out << visibleRecord(e.line) << '\n';
}

}  // namespace korva::cluster
