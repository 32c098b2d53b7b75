// The scaffold's template engine: any template text, parsed and carried out over a few fields.
#include "cluster/text_template.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korva::cluster;
  static const TemplateData kData = {
      {"Name", "my-app"}, {"Empty", ""}, {"On", true}, {"Off", false}, {"Quote", "{{.Name}}"},
  };
  std::string_view text = korva::fuzz::asText(data, size);
  auto parsed = TextTemplate::parse("fuzz.tmpl", text);
  if (!parsed) return 0;
  auto out = parsed->execute(kData);
  if (out && text.find("{{") == std::string_view::npos)
    korva::fuzz::require(*out == text, "text without actions changed");
  return 0;
}
