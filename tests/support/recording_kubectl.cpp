/*
 * Puts an executable shell script named kubectl into a temporary directory and later reads back
 * what it recorded. Script and object share nothing but files: the test leaves reply, fail or
 * instead next to the calls directory, and the script looks for them on each run, so a change
 * takes effect from the next call. calls() then rebuilds the arguments and input from the numbered
 * directories.
 */
#include "support/recording_kubectl.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>

namespace korva::testing {

namespace {

// Each call gets the directory calls/<n> with its arguments NUL-terminated in "args" and its standard
// input in "input".
constexpr std::string_view kScript = R"sh(#!/bin/sh
dir='{dir}'
n=$(ls "$dir/calls" | wc -l)
call="$dir/calls/$(printf '%04d' "$n")"
mkdir "$call"
for arg in "$@"; do printf '%s\0' "$arg"; done > "$call/args"
cat > "$call/input"
if [ -x "$dir/instead" ]; then exec "$dir/instead" "$@" < "$call/input"; fi
if [ -f "$dir/reply" ]; then cat "$dir/reply"; fi
if [ -f "$dir/fail" ]; then cat "$dir/fail" >&2; exit 1; fi
exit 0
)sh";

}  // namespace

RecordingKubectl::RecordingKubectl() : binDir_(dir_.file("bin")) {
  // The hidden file creates calls/, which the script's mkdir needs; ls does not count it, so
  // numbering starts at 0000.
  writeFile(dir_.file("calls/.keep"), "");
  // The script passes through fmt, so a literal brace added to it must be doubled.
  writeFile(binDir_ + "/kubectl", fmt::format(fmt::runtime(kScript), fmt::arg("dir", dir_.path())), 0755);
}

std::string RecordingKubectl::path() const { return binDir_ + ":/usr/bin:/bin"; }

void RecordingKubectl::replyWith(std::string_view out) const { writeFile(dir_.file("reply"), out); }

void RecordingKubectl::failWith(std::string_view err) const { writeFile(dir_.file("fail"), err); }

// Takes precedence over reply and fail, because the script execs it before looking at them; the
// script tests for the executable bit, hence 0755.
void RecordingKubectl::runInstead(std::string_view script) const {
  writeFile(dir_.file("instead"), script, 0755);
}

std::vector<RecordingKubectl::Call> RecordingKubectl::calls() const {
  std::vector<std::string> names;
  if (DIR* calls = ::opendir(dir_.file("calls").c_str())) {
    while (const dirent* entry = ::readdir(calls))
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    ::closedir(calls);
  }
  // readdir promises no order; the zero-padded names sort in call order up to 9999.
  std::sort(names.begin(), names.end());
  std::vector<Call> result;
  for (const auto& name : names) {
    Call call;
    const std::string args = readFile(dir_.file("calls/" + name + "/args"));
    // "get\0pods\0" yields "get" (0 to 3) and "pods" (4 to 8), then start is 9, the size, and the
    // loop ends; an empty argument is kept as "".
    for (std::size_t start = 0; start < args.size();) {
      const std::size_t end = args.find('\0', start);
      call.args.push_back(args.substr(start, end - start));
      start = end + 1;
    }
    call.input = readFile(dir_.file("calls/" + name + "/input"));
    result.push_back(std::move(call));
  }
  return result;
}

}  // namespace korva::testing
