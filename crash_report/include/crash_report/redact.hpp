// Hiding credentials in texts that leave the engine's hands: every text of a
// crash-report event, log lines that repeat texts the host sent, and the
// command text that an error report repeats.
//
// Secret names: "authorization", "token", or any name ending in "token"
// ("user_token", "access_token", "refreshToken"), compared without regard to
// letter case. A name in double quotes is compared after its escapes are
// resolved, so "user_\u0074oken" is a secret name too.
//
// `redact_secrets` scans any text (prose, debug forms, JSON at any depth of
// quoting) and replaces with `kRedacted`:
//   - the value given to a secret name. The name may stand bare (a debug form
//     `user_token: "x"`, a query `user_token=x`, a header line
//     `Authorization: Bearer x`) or in double quotes, also inside a quoted
//     text at any depth of escaping (`"user_token":"x"`, or
//     `\"user_token\":\"x\"` in the debug form of a text holding JSON). A
//     quoted name is read with its JSON and debug escapes resolved (\uXXXX
//     with surrogate pairs, \u{X}, \/ and the one-letter escapes), as many
//     times over as it is quoted; an escape it cannot resolve stays as
//     written. The separator is ":" or "=", with blanks around it allowed;
//     "Some(" before the value is passed over. A quoted value is hidden up to
//     its closing quote at the same depth of escaping (or to the end of the
//     text when it has none, as in a cut-off command); an array or an object
//     whole, up to its closing bracket (or to where the text around it
//     closes, or to the end of a cut-off text); a bare value up to a blank, a
//     comma, a semicolon, "&", a closing bracket, brace or parenthesis, a
//     quote or a backslash; a bare "authorization" value runs to the end of
//     its line ("Bearer x" is one value);
//   - in the array form of a command that carries a token
//     (["SetCredentials", user_id, user_token], ["SetCurrentTask",
//     application_id, branch_id, action, user_id, user_token]), every
//     element after the command name, whatever their types and however many
//     there are (a rejected array may miss elements or have too many, so its
//     token may stand in any place after the name). The command name is
//     compared with its escapes resolved and without regard to letter case,
//     at any depth of escaping as above. The hidden elements become one
//     marker: ["SetCredentials",[redacted]];
//   - the credential after the word "Bearer" or "Basic" anywhere else.
// Everything else is kept byte for byte, so a text without secrets comes back
// unchanged. Time is linear in the text's length (a text with more than a few
// dozen command arrays is hidden from there on instead of being scanned again
// and again).
//
// `redact_command` reads a command text (JSON, the object or the array form)
// the way the strict JSON reader does, and hides:
//   - the value of every member whose key, decoded, is a secret name, at any
//     depth of nesting, however often it is given and wherever it stands;
//   - in an array whose first element is the name "SetCredentials" or
//     "SetCurrentTask" (decoded, any letter case), at any depth of nesting,
//     every element after the name, each by its own marker;
//   - everything from the first point where the text stops being JSON that
//     the reader would accept (a cut-off text, an unterminated string, an
//     invalid escape or code point, a key without its colon, text after the
//     value, nesting too deep) to the end of the text. A comma before a
//     closing bracket or brace is the one fault it reads past, since it
//     cannot hide anything.
// A hidden string keeps its quotes ("user_token":"[redacted]"); any other
// hidden value, and a hidden rest, is the bare marker. The rest of the text is
// kept byte for byte. Time is linear in the text's length.
//
// Thread rule: pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace crash_report {

inline constexpr std::string_view kRedacted = "[redacted]";

std::string redact_secrets(std::string_view text);

struct RedactedCommand {
  std::string text;
  // True when the text is (or holds) the array form of a command that
  // carries a token: a reader's failure may then quote an element whose
  // place, and so whose secrecy, is not known.
  bool array_with_token = false;
};

RedactedCommand redact_command(std::string_view text);

}  // namespace crash_report
