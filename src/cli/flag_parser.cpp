/*
 * Turns a command's arguments into flag settings and a list of positional words. parseFlags looks
 * flags up through a FlagScope, which searches its sets in order, so an earlier set wins over a
 * later one; setFlag then runs the flag's own setter, which stores the value. Nothing is rolled
 * back: flags set before a bad argument keep their new values.
 */
#include "cli/flag_parser.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "net/url.h"

namespace korva::cli {
namespace {

std::string displayName(const Flag& flag) {
  return flag.shorthand ? fmt::format("-{}, --{}", flag.shorthand, flag.name) : "--" + flag.name;
}

Status setFlag(Flag& flag, std::string_view value) {
  if (auto status = flag.set(value); !status)
    return failf("invalid argument {} for {} flag: {}", goQuote(redactCredentials(value)), goQuote(displayName(flag)),
                 status.error().message());
  // Runner's required-flag check reads this mark, so it is set only once the value has been
  // accepted.
  flag.changed = true;
  return {};
}

}  // namespace

Flag* FlagScope::find(std::string_view name) const {
  for (const FlagSet* set : sets_)
    if (Flag* flag = set->find(name)) return flag;
  return nullptr;
}

Flag* FlagScope::findShorthand(char letter) const {
  for (const FlagSet* set : sets_)
    if (Flag* flag = set->findShorthand(letter)) return flag;
  return nullptr;
}

// An "=" means the value is already attached, and a Bool flag does not take a separate one. A
// shorthand counts only when it stands alone, as in "-n"; an unknown flag gives false.
bool FlagScope::consumesNext(std::string_view argument) const {
  if (argument.size() < 2 || argument[0] != '-' || argument.find('=') != std::string_view::npos) return false;
  const Flag* flag = argument[1] == '-'     ? find(argument.substr(2))
                     : argument.size() == 2 ? findShorthand(argument[1])
                                            : nullptr;
  return flag && flag->kind != FlagKind::Bool;
}

Result<std::vector<std::string>> parseFlags(const FlagScope& scope,
                                            const std::vector<std::string>& arguments) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string_view arg = arguments[i];
    bool hasNext = i + 1 < arguments.size();
    // An empty argument and a lone "-" are positional.
    if (arg.size() < 2 || arg[0] != '-') {
      positional.emplace_back(arg);
    } else if (arg == "--") {
      positional.insert(positional.end(), arguments.begin() + i + 1, arguments.end());
      break;
    } else if (arg[1] == '-') {
      std::string_view body = arg.substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') return failf("bad flag syntax: {}", arg);
      // The first "=" splits, so "--a=b=c" gives the flag a the value "b=c".
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* flag = scope.find(name);
      if (!flag) return failf("unknown flag: --{}", name);
      Status status;
      if (eq != std::string_view::npos) {
        status = setFlag(*flag, body.substr(eq + 1));
      } else if (flag->kind == FlagKind::Bool) {
        // A Bool flag leaves the next argument alone: in "--all false" the word false becomes
        // positional.
        status = setFlag(*flag, "true");
      } else if (hasNext) {
        // The next argument is the value even when it starts with "-".
        status = setFlag(*flag, arguments[++i]);
      } else {
        return failf("flag needs an argument: {}", arg);
      }
      if (!status) return fail(status.error());
    } else {
      // One-letter flags, possibly several booleans combined ("-ab") or a value attached ("-n5", "-n=5").
      std::string_view letters = arg.substr(1);
      // With Bool flags a and b and an integer flag n, "-abn5" sets a, then b, then gives n the
      // rest, "5".
      while (!letters.empty()) {
        char letter = letters[0];
        Flag* flag = scope.findShorthand(letter);
        if (!flag) return failf("unknown shorthand flag: '{}' in {}", letter, arg);
        Status status;
        // Tested before the Bool case so that "-a=false" can turn a Bool flag off.
        if (letters.size() > 2 && letters[1] == '=') {
          status = setFlag(*flag, letters.substr(2));
          letters = {};
        } else if (flag->kind == FlagKind::Bool) {
          status = setFlag(*flag, "true");
          letters.remove_prefix(1);
        } else if (letters.size() > 1) {
          status = setFlag(*flag, letters.substr(1));
          letters = {};
        } else if (hasNext) {
          status = setFlag(*flag, arguments[++i]);
          letters = {};
        } else {
          return failf("flag needs an argument: '{}' in {}", letter, arg);
        }
        if (!status) return fail(status.error());
      }
    }
  }
  return positional;
}

}  // namespace korva::cli
