/*
 * Checks a small template language, fields and if/else sections with white-space trimming, by
 * comparing rendered text and error messages exactly. Text passes through two stages, parse and
 * then execute with a data set, and the cases are grouped by the stage that decides them:
 * malformed text fails in parse, an unknown field only in execute. The rendering cases share one
 * constant data set, while the malformed ones call the parser directly and never reach execution.
 */
#include "cluster/text_template.h"

#include <gtest/gtest.h>

namespace korva::cluster {
namespace {

// Empty and Off are the values that make a condition false. Quote holds template syntax itself, so
// a renderer that scanned its own output again would print "it's my-app".
const TemplateData kData = {
    {"Name", "my-app"}, {"Empty", ""}, {"On", true}, {"Off", false}, {"Quote", "it's {{.Name}}"},
};

// Folds both stages into one string, so a table can list a result or a failure in the same column.
// The prefix tells which stage failed.
std::string render(std::string_view text, const TemplateData& data = kData) {
  auto parsed = TextTemplate::parse("t.tmpl", text);
  if (!parsed) return "parse error: " + parsed.error().message();
  auto out = parsed->execute(data);
  if (!out) return "execute error: " + out.error().message();
  return *out;
}

TEST(TextTemplate, RendersFieldsAndSections) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain } text }} with { braces", "plain } text }} with { braces"},
      {"hello {{.Name}}!", "hello my-app!"},
      {"{{ .Name }}{{.Name}}", "my-appmy-app"},
      {"{{.On}} {{.Off}}", "true false"},
      // Values are copied as they are, never read as template text or escaped.
      {"{{.Quote}}", "it's {{.Name}}"},
      {"a{{if .On}}b{{end}}c", "abc"},
      {"a{{if .Off}}b{{end}}c", "ac"},
      {"{{if .Off}}yes{{else}}no{{end}}", "no"},
      {"{{if .On}}yes{{else}}no{{end}}", "yes"},
      {"{{if .Name}}named{{end}}{{if .Empty}}empty{{end}}", "named"},
      {"{{if .On}}[{{if .Off}}x{{else}}{{.Name}}{{end}}]{{end}}", "[my-app]"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text), c.want) << c.text;
}

// A marker eats white space on its own side only. In "first\n{{- if .On}}\nmiddle\n{{-
// end}}\nlast\n" each "{{-" removes the newline before it and the newline after "}}" stays, which
// gives "first", "\nmiddle" and "\nlast\n".
TEST(TextTemplate, TrimMarkersRemoveNeighbouringWhiteSpace) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"a  \n\t {{- .Name}}", "amy-app"},
      {"{{.Name -}} \r\n\n b", "my-appb"},
      {"a \n {{- .Name -}} \n b", "amy-appb"},
      // Only the text next to the marker is trimmed, up to the first other character.
      {"x y \n{{- .Name}} z", "x ymy-app z"},
      // A "-" without white space after "{{" or before "}}" is no trim marker.
      {"a {{-.Name}}", "parse error: template: t.tmpl:1: unsupported action \"-.Name\""},
      {"a {{.Name-}} b", "parse error: template: t.tmpl:1: unsupported action \".Name-\""},
      // The idiom of the scaffold: a section on its own lines, leaving no blank line when dropped.
      {"first\n{{- if .On}}\nmiddle\n{{- end}}\nlast\n", "first\nmiddle\nlast\n"},
      {"first\n{{- if .Off}}\nmiddle\n{{- end}}\nlast\n", "first\nlast\n"},
      {"list = [\n{{- if .Off}}\n    \"x\",\n{{- end}}\n    \"y\",\n]\n", "list = [\n    \"y\",\n]\n"},
      {"{{if .On -}}\n  kept\n{{- else -}}\n  dropped\n{{- end}}", "kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text), c.want) << c.text;
}

TEST(TextTemplate, ReportsMalformedTemplatesWithTheirLine) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"a\nb {{.Name", "template: t.tmpl:2: unclosed action"},
      {"{{.Name}}\n{{end}}", "template: t.tmpl:2: unexpected {{end}}"},
      {"{{else}}", "template: t.tmpl:1: unexpected {{else}}"},
      {"{{if .On}}a{{else}}b{{else}}c{{end}}", "template: t.tmpl:1: unexpected {{else}}"},
      {"x\n\n{{if .On}}never closed", "template: t.tmpl:3: unexpected EOF"},
      {"{{range .Items}}{{end}}", "template: t.tmpl:1: unsupported action \"range .Items\""},
      {"{{if not .On}}{{end}}", "template: t.tmpl:1: unsupported condition in \"if not .On\""},
      {"{{}}", "template: t.tmpl:1: unsupported action \"\""},
      {"{{.1x}}", "template: t.tmpl:1: unsupported action \".1x\""},
  };
  for (const auto& c : cases) {
    auto parsed = TextTemplate::parse("t.tmpl", c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.want) << c.text;
  }
}

TEST(TextTemplate, UnknownFieldFailsOnlyWhenReached) {
  // The field is looked up during execution, so a branch that is not taken never asks for it.
  EXPECT_EQ(render("{{if .Off}}{{.Missing}}{{end}}ok"), "ok");
  EXPECT_EQ(
      render("line\n{{.Missing}}"),
      "execute error: template: t.tmpl:2: executing \"t.tmpl\" at <.Missing>: can't evaluate field Missing");
  // A condition on an unknown field is an error too; it does not count as false.
  EXPECT_EQ(
      render("{{if .Missing}}x{{end}}"),
      "execute error: template: t.tmpl:1: executing \"t.tmpl\" at <.Missing>: can't evaluate field Missing");
}

}  // namespace
}  // namespace korva::cluster
