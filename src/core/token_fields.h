// Token fields of event records: the slot's "forgejo_token" and the "matrix_bot_token" of a dispatch
// message (and any other member whose name ends in "token"). They are meant for the one consumer that
// needs them, the on-dispatch command; every copy of a record that others can read (the WAKEUP log a
// session follows, the /pending answer) shows them masked.
#pragma once

#include <string>
#include <string_view>

namespace korva {

// What a masked token field holds instead of its value.
inline constexpr std::string_view kMaskedToken = "xxxxx";

// Whether a member of this name holds a token: its name ends in "token", letter case ignored.
bool isTokenField(std::string_view name);

// The JSON text with the value of every token field, at any depth, replaced by "xxxxx" (null and ""
// are left, as they hide nothing); every other byte, white space and escapes included, stays as it was.
// Past a point where the text is not valid JSON, the rest is copied unchanged, so callers pass JSON
// they have checked.
std::string maskTokenFields(std::string_view json);

}  // namespace korva
