// Prints log lines, keeping only those the local --grep expression (RE2 syntax) finds.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cluster/loki.h"

namespace korva::cluster {

class LinePrinter {
 public:
  // An empty pattern prints every line; a pattern that does not compile fails with
  // "invalid --grep regex: error parsing regexp: …".
  static Result<LinePrinter> make(const std::string& pattern);
  LinePrinter(LinePrinter&&) noexcept;
  LinePrinter& operator=(LinePrinter&&) noexcept;
  ~LinePrinter();

  // Whether the line passes the filter. The expression is matched against the line as Loki holds it,
  // without the "[pod][container] " prefix, so an anchored pattern such as ^ERROR keeps the lines that
  // Loki's own |~ filter chose.
  bool keeps(const entry& e) const;
  // Each kept line followed by a newline.
  void print(const std::vector<entry>& entries, std::ostream& out) const;

 private:
  struct Expression;
  explicit LinePrinter(std::unique_ptr<Expression> expression);
  std::unique_ptr<Expression> expression_;  // null: no filter
};

}  // namespace korva::cluster
