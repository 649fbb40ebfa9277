#pragma once
// The escape-sequence stripper for terminal output: what a command prints, as a person would
// read it on paper.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::tools::process {

/// The most body bytes an unended control string (OSC, DCS, SOS, PM, APC) may hide; an OSC also
/// ends at the end of its line.
inline constexpr std::size_t kEscapeStringCap = 4096;

/// Keeps printable text and line feeds; removes terminal escape sequences (CSI `ESC [ ... final`,
/// OSC `ESC ] ... BEL or ST` (or the end of its line), the DCS, SOS, PM and APC strings up to ST
/// (each at most kEscapeStringCap bytes of body, after which the text shows again), and the short `ESC x`
/// forms), the C1 controls U+0080 to U+009F (the 8-bit CSI and OSC starting their sequences too),
/// DEL and every other C0 control, carriage returns and tabs included. Other bytes, ill-formed
/// UTF-8 among them, pass unchanged: valid UTF-8 in gives valid UTF-8 out. A sequence cut off by
/// the end of the input is dropped.
std::string strip_escape_sequences(std::string_view bytes);

}  // namespace quorvel::tools::process
