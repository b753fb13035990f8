#pragma once

// Base64 as the product's peers speak it (Go's encoding/base64 with its default, non-strict
// decoding):
//  - Std: the standard alphabet with "=" padding. Decoding requires padding (the length
//    without line breaks is a multiple of four) and rejects anything after it.
//  - RawURL: the URL-safe alphabet ("-" and "_") without padding. Decoding rejects "=" and a
//    final group of one character.
// Both decoders skip carriage returns and line feeds anywhere, accept non-zero bits after the
// last full byte (as Go's non-strict mode does) and reject every other character outside the
// alphabet. They are hand-written because the rules above are the contract with the peers and
// no library's decoder applies exactly these.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pelmora::base::base64 {

std::string EncodeStd(std::string_view data);
// Errors read "illegal base64 data at input byte N" (N counts from zero, as Go reports it).
Result<std::string> DecodeStd(std::string_view text);

std::string EncodeRawURL(std::string_view data);
Result<std::string> DecodeRawURL(std::string_view text);

}  // namespace pelmora::base::base64
