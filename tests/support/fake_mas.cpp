/*
 * Installs a shell script named kubectl in a temporary directory and talks to it through files in
 * a state directory. The constructor writes both; the setters then write files that the script
 * reads when it runs, and the getters read back what is stored there. The script records a call
 * before it checks the arguments, so refused calls appear in calls() too. A prepared answer is
 * looked up before the built-in sub-commands. The code under test has to run with path() as its
 * PATH.
 */
#include "support/fake_mas.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace korva::testing {

namespace {

// Arguments are recorded as words ended by \037, each call ended by \036, written with one write so that
// concurrent calls do not mix.
constexpr std::string_view kScript = R"SH(#!/bin/sh
state='{state}'
record=$(printf '%s\037' "$@"; printf '\036')
printf '%s' "$record" >> "$state/calls"
if [ "$1" != exec ] || [ "$2" != -n ]; then
  echo "error: unknown command \"$1\" for \"kubectl\"" >&2
  exit 1
fi
if [ "$3" != "$(cat "$state/namespace")" ]; then
  echo "Error from server (NotFound): namespaces \"$3\" not found" >&2
  exit 1
fi
if [ "$4" != deployment/matrix-matrix-authentication-service ] || [ "$5" != -- ]; then
  echo "Error from server (NotFound): deployments.apps \"${4#deployment/}\" not found" >&2
  exit 1
fi
echo 'Defaulted container "mas" out of: mas, config (init)' >&2
if [ "$6" != mas-cli ] || [ "$7" != manage ]; then
  echo "error: exec: \"$6\": executable file not found in \$PATH: unknown" >&2
  echo "command terminated with exit code 128" >&2
  exit 128
fi
shift 7
sub=$1
shift
if [ -f "$state/answer-$sub" ]; then
  code=$(head -n 1 "$state/answer-$sub")
  tail -n +2 "$state/answer-$sub"
  [ "$code" -ne 0 ] && echo "command terminated with exit code $code" >&2
  exit "$code"
fi
stamp=2024-05-01T09:30:00.000000Z
case "$sub" in
  register-user)
    if [ "$#" -ne 5 ] || [ "$1" != --yes ] || [ "$2" != --no-admin ] || [ "$3" != --display-name ]; then
      echo "error: unexpected arguments for 'register-user'" >&2
      echo "command terminated with exit code 2" >&2
      exit 2
    fi
    if [ -e "$state/users/$5" ]; then
      echo "Error: User already exists" >&2
      echo "command terminated with exit code 1" >&2
      exit 1
    fi
    printf '%s' "$4" > "$state/users/$5"
    echo "Username: $5"
    echo "Display name: $4"
    echo "No email address provided, user will be prompted to add one"
    echo "$stamp  INFO mas_cli::commands::manage: User registered user.id=01HXAMPLE0000000000000000 user.username=$5" >&2
    ;;
  issue-compatibility-token)
    if [ "$#" -ne 1 ]; then
      echo "error: unexpected arguments for 'issue-compatibility-token'" >&2
      exit 2
    fi
    if [ ! -e "$state/users/$1" ]; then
      echo "Error: User not found" >&2
      echo "command terminated with exit code 1" >&2
      exit 1
    fi
    [ -f "$state/warnings" ] && cat "$state/warnings" >&2
    touch "$state/tokens-$1"
    n=$(( $(wc -l < "$state/tokens-$1") + 1 ))
    token="mct_$(printf '%s' "$1" | tr -cd 'A-Za-z0-9')T${n}_Xq7Zp2"
    echo "$token" >> "$state/tokens-$1"
    echo "$stamp  INFO mas_cli::commands::manage: Compatibility token issued: $token compat_access_token.id=01HXTOKEN compat_session.id=01HXSESSION compat_session.device=QWERTYUIOP user.id=01HXUSER user.username=$1" >&2
    ;;
  *)
    echo "error: unrecognized subcommand '$sub'" >&2
    exit 2
    ;;
esac
exit 0
)SH";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) out.push_back(line);
  return out;
}

}  // namespace

FakeMas::FakeMas(std::string kubeNamespace) : binDir_(dir_.file("bin")), stateDir_(dir_.file("state")) {
  writeFile(stateDir_ + "/namespace", kubeNamespace + "\n");
  writeFile(stateDir_ + "/calls", "");
  // register-user writes straight into users/ and does not create it.
  std::filesystem::create_directories(stateDir_ + "/users");
  std::string script(kScript);
  // Fills in the one {state} placeholder, 7 characters long, in the assignment at the top of the
  // script; later lines use $state.
  script.replace(script.find("{state}"), 7, stateDir_);
  writeFile(binDir_ + "/kubectl", script, 0755);
}

// binDir_ comes first so that this kubectl hides an installed one; the other two directories
// supply the tools the script calls, such as cat and head.
std::string FakeMas::path() const { return binDir_ + ":/usr/bin:/bin"; }

// A user exists when a file of that name does, and its content is the display name. register-user
// writes the same form, without a newline, so displayName() reads both alike.
void FakeMas::addUser(const std::string& username, const std::string& displayName) {
  writeFile(stateDir_ + "/users/" + username, displayName);
}

std::optional<std::string> FakeMas::displayName(const std::string& username) const {
  std::string file = stateDir_ + "/users/" + username;
  if (!std::filesystem::exists(file)) return std::nullopt;
  return readFile(file);
}

std::vector<std::string> FakeMas::tokens(const std::string& username) const {
  std::string file = stateDir_ + "/tokens-" + username;
  // No file means no token was issued, whether or not the user exists. The script numbers tokens
  // by counting lines here, so alice's begin with mct_aliceT1_ and then mct_aliceT2_.
  if (!std::filesystem::exists(file)) return {};
  return lines(readFile(file));
}

void FakeMas::setTokenWarnings(const std::string& text) { writeFile(stateDir_ + "/warnings", text); }

void FakeMas::answer(const std::string& subcommand, int exitCode, const std::string& output) {
  writeFile(stateDir_ + "/answer-" + subcommand, std::to_string(exitCode) + "\n" + output);
}

std::vector<std::vector<std::string>> FakeMas::calls() const {
  std::vector<std::vector<std::string>> calls;
  std::string log = readFile(stateDir_ + "/calls");
  std::vector<std::string> words;
  std::string word;
  // The separators end a word or a call rather than stand between them, so empty arguments
  // survive: a \037 \037 \036 gives the word a and an empty word.
  for (char c : log) {
    if (c == '\037') {
      words.push_back(std::move(word));
      word.clear();
    } else if (c == '\036') {
      calls.push_back(std::move(words));
      words.clear();
    } else {
      word.push_back(c);
    }
  }
  return calls;
}

}  // namespace korva::testing
