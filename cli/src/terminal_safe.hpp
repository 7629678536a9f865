#pragma once
// Text recorded by other programs (fault titles, device names) on its way to
// a terminal: control characters there could move the cursor, rewrite earlier
// lines or change the terminal's settings.
#include <string>
#include <string_view>

namespace lorquin {

// The text with bytes that are not UTF-8 and every C0 control (U+0000 to
// U+001F, line breaks and tabs included), DEL (U+007F) and C1 control
// (U+0080 to U+009F) replaced by U+FFFD. "a\x1b[2Jb" -> "a\uFFFD[2Jb".
std::string terminal_safe(std::string_view text);

// JSON text (valid UTF-8, as the dumper writes it) with DEL and the C1
// controls inside strings written as \u escapes too; the JSON writer escapes
// only C0. The value read back is unchanged: "\xC2\x9B" -> "\u009b".
std::string json_terminal_safe(std::string_view json_text);

}  // namespace lorquin
