// Manual pages from the live command tree: help text inside no-fill blocks, escaped for roff.
#include "cli/man_page.h"

#include <algorithm>
#include <cctype>

#include "base/fs.h"

namespace korva::cli {
namespace {

// Text shown as it is: backslashes escaped, and a line that starts with a control character kept as text.
std::string roffLiteral(const std::string& text) {
  // The text's first character counts as a line start too, so ".go" becomes "\&.go" and roff does
  // not take it for a request.
  std::string result;
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) result += "\\&";
    if (c == '\\')
      result += "\\e";
    else
      result += c;
    lineStart = c == '\n';
  }
  return result;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Page file names and SEE ALSO entries both come from here, so references match the files: "korva
// issue" gives "korva-issue".
std::string pageStem(const Command& command) {
  std::string stem = command.commandPath();
  std::ranges::replace(stem, ' ', '-');
  return stem;
}

std::string helpBlock(const Command& command) {
  std::string help = command.helpText();
  // The closing .fi is a request only at the start of a line, so the help must end in a newline.
  if (!help.ends_with('\n')) help += '\n';
  return ".nf\n" + roffLiteral(help) + ".fi\n";
}

// Every visible command below `command`, depth first in the order help lists them.
void appendSubcommands(const Command& command, std::string& page) {
  // A command's section comes before those of its children, and skipping "help" also skips
  // everything below it.
  for (const Command* child : command.sortedChildren()) {
    if (child->name() == "help") continue;
    page += ".SS \"" + roffLiteral(child->commandPath()) + "\"\n" + helpBlock(*child);
    appendSubcommands(*child, page);
  }
}

bool isFamily(const Command& command) { return command.name() != "help"; }

}  // namespace

std::string manPageName(const Command& command) { return pageStem(command) + ".1"; }

// The root's page has no COMMANDS section and points to the family pages instead; a page with a
// parent describes its whole subtree and points back to that parent.
std::string manPage(const Command& command) {
  std::string stem = pageStem(command);
  std::string page = ".TH \"" + upper(stem) + "\" \"1\" \"\" \"korva\" \"User Commands\"\n";
  page += ".SH NAME\n" + roffLiteral(stem) + " \\- " + roffLiteral(command.shortDescription) + "\n";
  page += ".SH DESCRIPTION\n" + helpBlock(command);
  if (command.parent()) {
    std::string below;
    appendSubcommands(command, below);
    if (!below.empty()) page += ".SH COMMANDS\n" + below;
  }
  page += ".SH SEE ALSO\n";
  if (const Command* parent = command.parent()) {
    page += ".BR " + pageStem(*parent) + " (1)\n";
  } else {
    std::string list;
    // The separator goes before every entry but the first, so each .BR starts its own line: ".BR
    // korva-a (1),", then ".BR korva-b (1)".
    for (const Command* family : command.sortedChildren())
      if (isFamily(*family)) list += (list.empty() ? "" : ",\n") + (".BR " + pageStem(*family) + " (1)");
    page += list + "\n";
  }
  return page;
}

void addManPageCommand(Command& root) {
  Command& man = root.addCommand("__man <directory>", "Write the manual pages into a directory");
  man.hidden = true;
  man.args = ArgRule::exactly(1);
  // The tree is read when the action runs, so commands registered after this call are included;
  // root is held by reference and must outlive the action.
  man.action = [&root](const std::vector<std::string>& args, Io&) -> Status {
    const std::string& directory = args[0];
    if (Status made = fs::mkdirAll(directory, 0755); !made) return made;
    std::vector<const Command*> pages{&root};
    for (const Command* family : root.sortedChildren())
      if (isFamily(*family)) pages.push_back(family);
    // The first failed write ends the loop, and pages already written stay in the directory.
    for (const Command* page : pages)
      if (Status written = fs::writeFile(directory + "/" + manPageName(*page), manPage(*page), 0644);
          !written)
        return written;
    return {};
  };
}

}  // namespace korva::cli
