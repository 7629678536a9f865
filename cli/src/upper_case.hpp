#pragma once
// Upper case by the Unicode rules, the unconditional special casings included.
#include <string>
#include <string_view>

namespace lorquin {

// "straße" -> "STRASSE", "ﬁx" -> "FIX", "ǆ" -> "Ǆ". Ill-formed UTF-8 becomes
// U+FFFD first. Needs no locale: the mappings are compiled in.
std::string unicode_upper(std::string_view text);

}  // namespace lorquin
