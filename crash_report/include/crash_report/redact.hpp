// Hiding credentials in texts that leave the engine's hands: every text of a
// crash-report event, and log lines that repeat texts the host sent.
//
// `redact_secrets` replaces with `kRedacted`:
//   - the value given to a secret name: "authorization", "token", or any name
//     ending in "token" ("user_token", "access_token", "refreshToken"),
//     compared without regard to letter case. The name may stand bare (a
//     debug form `user_token: "x"`, a query `user_token=x`, a header line
//     `Authorization: Bearer x`) or in double quotes, also inside a quoted
//     text at any depth of escaping (`"user_token":"x"`, or
//     `\"user_token\":\"x\"` in the debug form of a text holding JSON). The
//     separator is ":" or "=", with blanks around it allowed; "Some(" before
//     the value is passed over. A quoted value is hidden up to its closing
//     quote at the same depth of escaping (or to the end of the text when it
//     has none, as in a cut-off command); an array or an object whole, up
//     to its closing bracket (or to where the text around it closes, or to
//     the end of a cut-off text); a bare value up to a blank, a
//     comma, a semicolon, "&", a closing bracket, brace or parenthesis, a
//     quote or a backslash; a bare "authorization" value runs to the end of
//     its line ("Bearer x" is one value);
//   - the token element of a command's array form, whatever its type and
//     however many elements follow: the third of ["SetCredentials", ...],
//     the sixth of ["SetCurrentTask", ...] (names compared without regard
//     to letter case), at any depth of escaping as above;
//   - the credential after the word "Bearer" or "Basic" anywhere else.
// Everything else is kept byte for byte, so a text without secrets comes back
// unchanged. Names hidden behind \u escapes are not recognized (no JSON
// writer produces them for plain ASCII names).
//
// Thread rule: a pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace crash_report {

inline constexpr std::string_view kRedacted = "[redacted]";

std::string redact_secrets(std::string_view text);

}  // namespace crash_report
