/*
 * Builds the "agent" command group by giving each subcommand its help text, argument rule, flags
 * and action. Nothing runs at registration: the flags hold raw pointers into an options struct,
 * parsing fills that struct, and the action later passes it to the matching run function. Each
 * struct is held by a shared_ptr captured in the action, because both the flag pointers and the
 * action outlive the function that registers them. Two binding helpers keep the flags shared
 * between commands the same in spelling, defaults and help.
 */
#include "agent/commands.h"

#include <memory>
#include <string>
#include <vector>

#include "agent/relay_commands.h"
#include "agent/slot_commands.h"
#include "agent/wakeup.h"
#include "cli/command.h"
#include "core/log_format_flag.h"

namespace korva::agent {

namespace {

// The default log path is stated here and again in the help of --log-file below, so a change to it
// has to reach both. The text is a raw string: its line breaks and indentation are shown to the
// user as they stand.
constexpr const char* kWakeupLong =
    R"(Start an HTTP server that prints a WAKEUP line for each incoming notification.
Registers with the relay on startup and deregisters on clean exit (SIGINT/SIGTERM).

Inside a korva-slot-N worktree, --slot, --port and --log-file are auto-detected,
so "korva agent wakeup --all" is the canonical one-liner.

WAKEUP lines go to /tmp/wakeup-<slot>.log by default. Point the session's Monitor
tool at that file:
  tail -n 0 -f /tmp/wakeup-<slot>.log | grep --line-buffered .

--events restricts which event types produce WAKEUP output; --workflows further
restricts action_run events to the given workflow filenames (e.g. ci.yml).
Every event is still queued in /pending.

Examples:
  korva agent wakeup --all
  korva agent wakeup --all --dispatcher-url http://127.0.0.1:18081
  korva agent wakeup --issue 144
  korva agent wakeup --branch feat/my-feature
  korva agent wakeup --all --events dispatch,action_run
  korva agent wakeup --all --workflows ci.yml)";

// The listed ports follow 19998 + N, so slot 3 gives 20001. This is help text only; editing it
// does not move any listener.
constexpr const char* kSlotInfoLong =
    R"(Derive the slot name and wakeup listener port from the working directory.

Slot directories are named korva-slot-N; N maps to a fixed port
(slot 1 = 19999, slot 2 = 20000, slot 3 = 20001, ...).
Prints two lines, slot= and port=. Meant for the start of a session.

Examples:
  eval $(korva agent slot-info)   # sets $slot and $port
  curl -s http://127.0.0.1:$port/pending | jq .
  korva agent wakeup --all &)";

constexpr const char* kDoneLong = R"(Mark this slot free in the dispatcher so it can take the next assignment.
The slot name is auto-detected from the worktree path.

Call this when the agent has finished its assigned work. With --issue and --repo
(as the dispatch message gave them) the dispatcher frees the slot only while it
still works on that issue, so a late report cannot end newer work.

Examples:
  korva agent done
  korva agent done --issue 42 --repo opsowner/korva
  korva agent done --dispatcher-url http://127.0.0.1:18081)";

constexpr const char* kOpenedPrLong =
    R"(Record the number of the PR this slot opened, so that follow-up /claude
comments on that PR are routed back to this slot instead of an arbitrary free slot.

Call this right after creating the PR (with tea or korva pr create).

Examples:
  korva agent opened-pr 180
  korva agent opened-pr 180 --dispatcher-url http://127.0.0.1:18081)";

// The relay flag set, declared the same way by every command that registers with the relay.
void bindRelayFlags(cli::FlagSet& flags, RelayFlags& target) {
  // Each field is passed twice, as the place to write and as the default. The defaults therefore
  // come from the initial values in RelayFlags, and changing them there changes every command that
  // binds these flags. The target must outlive the flag set, which keeps its address.
  flags.addString("relay", &target.relay, target.relay, "Relay base URL");
  flags.addString("repo", &target.repo, target.repo, "repo in owner/name form");
  // The help calls --issue, --branch and --all mutually exclusive, but binding them does not
  // enforce that; a command line with two of them reaches the run function with both fields set.
  flags.addInt("issue", &target.issue, target.issue,
               "issue or PR number to watch (mutually exclusive with --branch/--all)");
  flags.addString("branch", &target.branch, target.branch,
                  "branch to watch for CI events (mutually exclusive with --issue/--all)");
  flags.addBool("all", &target.all, target.all,
                "wildcard: receive all repo events regardless of branch or issue");
  flags.addString("url", &target.url, target.url,
                  "wakeup URL the relay should POST to (default: auto-detected LAN IP)");
}

// The flags `agent done` and `agent opened-pr` share: which slot, and which dispatcher to tell.
void bindSlotNotifyFlags(cli::FlagSet& flags, std::string& slot, std::string& dispatcherUrl) {
  // Takes two separate strings and not a struct, because the callers keep them in different types,
  // DoneOptions and OpenedPrOptions. Both strings must live as long as the flags.
  flags.addString("slot", &slot, slot, "slot name (default: auto-detected from worktree path)");
  // The value stays one string here, commas included; splitting it and trying the addresses in
  // turn is left to the code that receives the options.
  flags.addString("dispatcher-url", &dispatcherUrl, dispatcherUrl,
                  "dispatcher base URL; several, comma-separated, are tried in turn while one does not act");
}

void registerWakeup(cli::Command& group) {
  auto& cmd = group.addCommand(
      "wakeup", "Start a local wakeup listener, register with the relay, and deregister on exit");
  cmd.longDescription = kWakeupLong;
  // Positional arguments are accepted and then dropped, since the action ignores its first
  // parameter. A stray word after the command is no error.
  cmd.args = cli::ArgRule::any();
  // Shared ownership keeps the struct alive after this function returns; a local one would leave
  // the flags and the action pointing at dead memory.
  auto opts = std::make_shared<WakeupOptions>();
  auto& flags = cmd.flags();
  addLogFormatFlag(flags);
  bindRelayFlags(flags, opts->relayFlags);
  flags.addInt("port", &opts->port, opts->port,
               "local port for the wakeup listener (default: auto-detected from worktree path)");
  flags.addString("listen-address", &opts->listenAddress, opts->listenAddress,
                  "IP address the wakeup listener listens on (default: all interfaces); e.g. 127.0.0.1 when "
                  "only local clients may reach it");
  flags.addString("slot", &opts->slot, opts->slot, "slot name (default: auto-detected from worktree path)");
  flags.addString("log-file", &opts->logFile, opts->logFile,
                  "path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when slot is known)");
  flags.addString("dispatcher-url", &opts->dispatcherUrl, opts->dispatcherUrl,
                  "dispatcher base URL for slot-free notification on exit");
  flags.addString(
      "events", &opts->events, opts->events,
      "comma-separated event types to emit as WAKEUP lines (default: all); e.g. dispatch,action_run");
  flags.addString(
      "workflows", &opts->workflows, opts->workflows,
      "comma-separated workflow filenames to emit for action_run events (default: all); e.g. ci.yml");
  // Unlike the flags around it, this one takes no default. The list stays empty when the flag is
  // absent, which is the case its help describes as allowing all senders.
  flags.addStringArray("allow-sender", &opts->allowSenders,
                       "Matrix MXID allowed to trigger this agent (repeatable; default: allow all)");
  flags.addString(
      "on-dispatch", &opts->onDispatch, opts->onDispatch,
      "shell command to run when a dispatch event arrives and no Claude session is running; receives "
      "DISPATCH_INTENT, DISPATCH_REPO, DISPATCH_ISSUE, DISPATCH_SLOT, DISPATCH_MATRIX_ROOM_ID as env "
      "vars and the full event JSON on stdin");
  flags.addString(
      "event-pipe", &opts->eventPipe, opts->eventPipe,
      "path to a named pipe (FIFO); all filtered events are written here as stream-json user messages "
      "when Claude is running (non-blocking: skipped when no reader)");
  // A raw pointer into the command, captured by the command's own action. More commands are added
  // to the group after this one, so it relies on addCommand leaving existing commands where they
  // are.
  const cli::FlagSet* given = &cmd.flags();
  cmd.action = [opts, given](const std::vector<std::string>&, Io& io) {
    // Asked inside the action because no command line has been parsed at registration time. The
    // three flags reported are the ones whose help promises a value worked out from the slot or
    // worktree, so runWakeup needs to know which of them the user set.
    WakeupFlagsGiven flagsGiven{.slot = given->changed("slot"),
                                .port = given->changed("port"),
                                .logFile = given->changed("log-file")};
    return runWakeup(*opts, flagsGiven, io);
  };
}

void registerRelayCommands(cli::Command& group) {
  auto& reg = group.addCommand("register", "Register a wakeup URL with the relay (one-shot)");
  reg.args = cli::ArgRule::any();
  // This command and deregister each get their own RelayFlags, so neither one's flags can write
  // into the other's options.
  auto registerOpts = std::make_shared<RelayFlags>();
  bindRelayFlags(reg.flags(), *registerOpts);
  reg.action = [registerOpts](const std::vector<std::string>&, Io& io) {
    return runRegister(*registerOpts, io);
  };

  auto& dereg = group.addCommand("deregister", "Deregister a wakeup URL from the relay (one-shot)");
  dereg.args = cli::ArgRule::any();
  auto deregisterOpts = std::make_shared<RelayFlags>();
  bindRelayFlags(dereg.flags(), *deregisterOpts);
  dereg.action = [deregisterOpts](const std::vector<std::string>&, Io& io) {
    return runDeregister(*deregisterOpts, io);
  };
}

// Each command is completed before the next is added, so no reference from addCommand is used
// after the group has grown again.
void registerSlotCommands(cli::Command& group) {
  auto& slotInfo =
      group.addCommand("slot-info", "Print the slot name and wakeup listener port for the current worktree");
  slotInfo.longDescription = kSlotInfoLong;
  slotInfo.args = cli::ArgRule::any();
  slotInfo.action = [](const std::vector<std::string>&, Io& io) { return runSlotInfo(io); };

  auto& done =
      group.addCommand("done", "Signal the dispatcher that this slot has finished its assigned work");
  done.longDescription = kDoneLong;
  done.args = cli::ArgRule::any();
  auto doneOpts = std::make_shared<DoneOptions>();
  bindSlotNotifyFlags(done.flags(), doneOpts->slot, doneOpts->dispatcherUrl);
  // Here the defaults are written out, 0 for the issue and empty text for the repository, and not
  // taken from the struct as in the shared helpers. They are what runDone sees when the dispatch
  // message's values are not passed on.
  done.flags().addInt("issue", &doneOpts->issue, 0,
                      "issue or PR number of the finished work (from the dispatch message)");
  done.flags().addString("repo", &doneOpts->repo, "", "repository (owner/name) of the finished work");
  done.action = [doneOpts](const std::vector<std::string>&, Io& io) { return runDone(*doneOpts, io); };

  auto& openedPr = group.addCommand("opened-pr <pr>", "Tell the dispatcher which PR this slot just opened");
  openedPr.longDescription = kOpenedPrLong;
  // The one required argument is the PR number. The rule checks only the count, so the action
  // hands the text on unconverted and runOpenedPr has to deal with something that is not a number.
  openedPr.args = cli::ArgRule::exactly(1);
  auto openedPrOpts = std::make_shared<OpenedPrOptions>();
  bindSlotNotifyFlags(openedPr.flags(), openedPrOpts->slot, openedPrOpts->dispatcherUrl);
  openedPr.action = [openedPrOpts](const std::vector<std::string>& args, Io& io) {
    return runOpenedPr(*openedPrOpts, args, io);
  };
}

}  // namespace

// The group command itself gets no action here, only subcommands. The options of all of them are
// allocated on this call, whichever one is run later, if any.
void registerAgentCommands(cli::Command& root) {
  auto& group = root.addCommand("agent", "Agent session utilities (relay registration, wakeup listener)");
  registerWakeup(group);
  registerRelayCommands(group);
  registerSlotCommands(group);
}

}  // namespace korva::agent
