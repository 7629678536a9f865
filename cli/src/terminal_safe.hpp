#pragma once
// Text recorded by other programs (process names, alert and fault titles,
// interface names, relay errors) must not be able to drive the user's
// terminal when a human view prints it.
#include <string>
#include <string_view>

namespace lorquin {

// `text` with every control character (C0, DEL and C1) and every ill-formed
// UTF-8 sequence replaced by U+FFFD, so escape sequences and line breaks in
// recorded text reach the terminal inert: "a\x1b[2Jb" -> "a\uFFFD[2Jb".
// Printable text, including non-ASCII characters, is unchanged.
std::string terminal_safe(std::string_view text);

// JSON text (valid UTF-8, as the dumper writes it) with DEL and the C1
// controls inside strings written as \u escapes too; the JSON writer escapes
// only C0. The value read back is unchanged: "\xC2\x9B" -> "\u009b".
std::string json_terminal_safe(std::string_view json_text);

}  // namespace lorquin
