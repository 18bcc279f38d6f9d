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
// unchanged; so does a command array that holds nothing but hidden values and
// member names (a rejected command as `redact_command` shows it, below). Time
// is linear in the text's length (a text with more than a few dozen command
// arrays is hidden from there on instead of being scanned again and again).
//
// `redact_command` shows a command text (the object or the array form) by its
// structure alone. It reads the text the way the strict JSON reader does and
// keeps:
//   - blanks, brackets, braces, commas and colons, at any depth;
//   - the names the command set knows (`CommandNames`, below), nothing else:
//       - a member name, at any depth, when decoded it is the tag or one of
//         the known member names;
//       - the command's name: at the top level, the value of the first
//         member whose name, decoded, is the tag, or the first element of
//         the array, when that value is a string that, decoded, is exactly
//         one of the known command names (not one in another letter case, or
//         one with more glued to it);
//     A name kept is written as the plain text it decodes to, without
//     escapes, since the choice of escapes ("\u0065" or "e", hex digits in
//     upper or lower case) could carry a secret too;
// and hides every other name and value, at any depth: an unknown member name
// becomes the name "[redacted]", an unknown command name the string
// "[redacted]", and strings, numbers, booleans and null each become the JSON
// string "[redacted]" (the one placeholder of a value, whatever its type);
// the elements and member values of a nested array or object likewise, one by
// one. A text that is JSON so stays JSON of the same shape:
//   ["SetCr\u0065dentials","4242",{"a":[1,null]}]
//     -> ["SetCredentials","[redacted]",{"[redacted]":["[redacted]","[redacted]"]}]
// From the first point where the text stops being JSON that the reader would
// accept (a cut-off text, an unterminated string, an invalid escape or code
// point, a key without its colon, text after the value, nesting too deep) to
// the end of the text, everything is replaced by the bare marker [redacted]
// (not a value: a rest that could not be read). A comma before a closing
// bracket or brace is the one fault it reads past, since it cannot hide
// anything. Time is linear in the text's length (and in the number of known
// names).
//
// Thread rule: pure functions; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace crash_report {

inline constexpr std::string_view kRedacted = "[redacted]";

std::string redact_secrets(std::string_view text);

// The names a command text may show, as the owner of the commands declares
// them (decoded texts). Borrowed: the views must outlive the call.
struct CommandNames {
  // The member whose value names the command ("command").
  std::string_view tag;
  // The commands' names.
  std::span<const std::string_view> commands;
  // The member names of the commands' records (the tag need not be among
  // them).
  std::span<const std::string_view> members;
};

struct RedactedCommand {
  std::string text;
  // The command's name the text shows: one of the known names; none when it
  // shows none. A reader's failure may quote this name and no other value of
  // the text.
  std::optional<std::string> command_name;
};

// With no names known (the default), only the structure is shown.
RedactedCommand redact_command(std::string_view text, const CommandNames& known = {});

}  // namespace crash_report
