// Flags with pflag's grammar: --name value, --name=value, --bool / --bool=false, -x one-letter forms,
// combined one-letter booleans (-ab), and repeatable text flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korva::cli {

enum class FlagKind { Bool, String, StringArray, Int, Int64, Duration };

struct Flag {
  std::string name;
  char shorthand = 0;
  FlagKind kind = FlagKind::String;
  std::string usage;
  std::string defaultText;                      // the default as help shows it; "" shows none
  bool changed = false;                         // given on the command line
  std::function<Status(std::string_view)> set;  // parses and stores one occurrence

  Flag& withShorthand(char letter) {
    shorthand = letter;
    return *this;
  }
  // Every value given is first converted (or refused, the error becoming the flag's "invalid argument"
  // message); the default is taken as it is.
  Flag& withConversion(std::function<Result<std::string>(std::string_view)> convert) {
    set = [convert = std::move(convert), store = std::move(set)](std::string_view value) -> Status {
      auto converted = convert(value);
      if (!converted) return fail(converted.error());
      return store(*converted);
    };
    return *this;
  }
  // The type word help shows after the flag ("string", "int", "duration"…); empty for booleans.
  std::string typeName() const;
};

class FlagSet {
 public:
  Flag& addBool(std::string name, bool* target, bool defaultValue, std::string usage);
  Flag& addString(std::string name, std::string* target, std::string defaultValue, std::string usage);
  // Repeatable: one value per occurrence, commas not split.
  Flag& addStringArray(std::string name, std::vector<std::string>* target, std::string usage);
  Flag& addInt(std::string name, int* target, int defaultValue, std::string usage);
  Flag& addInt64(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string usage);
  Flag& addDuration(std::string name, std::chrono::nanoseconds* target, std::chrono::nanoseconds defaultValue,
                    std::string usage);

  Flag* find(std::string_view name) const;
  Flag* findShorthand(char letter) const;
  bool changed(std::string_view name) const;
  bool empty() const { return flags_.empty(); }
  // In ascending order of name, as help lists them.
  std::vector<const Flag*> sorted() const;

 private:
  Flag& add(Flag flag);
  std::vector<std::unique_ptr<Flag>> flags_;
};

}  // namespace korva::cli
