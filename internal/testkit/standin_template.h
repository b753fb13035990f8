#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The texts a stand-in engine writes may carry values known only when it runs. A template is
// text with substitutions:
//
//   ${arg:N}       the N-th argument (0: the first after the program's name; -1: the last);
//                  empty when there is none
//   ${after:FLAG}  the argument after the first argument FLAG, or the rest of the first
//                  argument that begins with FLAG=; empty when there is none
//                  (${after:--session-id}, ${after:--image})
//   ${env:NAME}    the stand-in's environment variable NAME; empty when unset
//   ${file:PATH}   the content of the file PATH; empty when it cannot be read
//   ${stdin}       the standard input read so far (all of it once it was read first)
//   ${json:TEXT}   TEXT as a JSON string literal, quotes included
//   ${id}          in answers to input lines: the line's "id" member as JSON text (1, "a"),
//                  null when it has none
//   ${method}      in answers to input lines: the line's "method" member
//   ${line}        in answers to input lines: the whole line, without its line feed
//   $$             one "$"
//
// The text after the colon is a template itself, so substitutions nest:
// ${json:${file:${after:--mcp-config}}} is the content of the file named after --mcp-config,
// as a JSON string. Braces inside it must pair up. A "$" before anything but "{" or "$" is
// just a "$".
namespace pelmora::testkit::standin {

struct TemplateValues {
  std::vector<std::string> args;
  std::string input;  // standard input read so far
  // Set only while answering an input line:
  std::optional<std::string> line;
  std::string id;  // JSON text
  std::string method;
};

// Expands the template. Throws std::runtime_error for a template that is not well formed (an
// unknown name, a missing "}", a bad number, ${id} outside an answer to an input line).
std::string Expand(std::string_view text, const TemplateValues& values);

// Checks the template without reading anything; throws as Expand does. `in_input_answer`
// allows ${id}, ${method} and ${line}.
void CheckTemplate(std::string_view text, bool in_input_answer);

}  // namespace pelmora::testkit::standin
