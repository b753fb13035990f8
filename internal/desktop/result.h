#pragma once

#include <string>
#include <vector>

namespace pelmora::desktop {

// One item of a tool call's answer.
struct Content {
  std::string Type;
  std::string Text;
  std::string Data;  // Base64 text, as the engine gave it
  std::string MimeType;
};

// The answer to one tool call: the engine's items (OK), or a failure code with a sentence for
// the remote model.
struct Result {
  bool OK = false;
  std::vector<desktop::Content> Content;
  bool IsError = false;
  std::string Error;
  std::string Message;
  std::string code;  // the engine's own error code of an IsError answer; never sent
  std::string Via;   // "physical", "background" or empty
};

// A refusal: OK false with the code and the message.
inline Result failure(std::string code, std::string message = {}) {
  return Result{.Error = std::move(code), .Message = std::move(message)};
}

}  // namespace pelmora::desktop
