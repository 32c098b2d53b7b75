// Parsing a command's arguments with pflag's grammar.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"

namespace korva::cli {

// The flags one command accepts: its own and the persistent ones of itself and its ancestors.
class FlagScope {
 public:
  explicit FlagScope(std::vector<const FlagSet*> sets) : sets_(std::move(sets)) {}
  Flag* find(std::string_view name) const;
  Flag* findShorthand(char letter) const;
  // Whether `argument` is a flag that takes its value from the next argument ("--host x", "-n x").
  bool consumesNext(std::string_view argument) const;

 private:
  std::vector<const FlagSet*> sets_;
};

// Sets every flag found in `arguments` and returns the positional arguments, in order.
Result<std::vector<std::string>> parseFlags(const FlagScope& scope,
                                            const std::vector<std::string>& arguments);

}  // namespace korva::cli
