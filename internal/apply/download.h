#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/manifest/client.h"

namespace pelmora::apply {

// What a release file may hold when the manifest does not give its size.
inline constexpr int64_t kUnknownSizeLimit = 50 << 20;
// What a release file may exceed the size the manifest gives.
inline constexpr int64_t kSizeSlack = 1 << 20;

// The download limit for a release file whose manifest entry gives `size`: size plus 1 MiB, or
// 50 MiB when the size is zero or less. Saturates at the largest value instead of overflowing.
int64_t LimitForSize(int64_t size);

// Fetches the release file at `url` (absolute; it must pass consts::AllowedHost) into `path`
// through the update client, and keeps it only when it holds at most `limit` bytes and its
// SHA-256 equals `sha256` (hexadecimal, letter case and surrounding white space free).
//
// In this order: the address (ErrVerify "verify: 허용 안 된 주소 <url>"); the status (429 and
// 500 up: ErrNetwork "network: <status>"; anything but 200: ErrVerify "verify: zip 주소 응답
// <status>"); a declared length over the limit (ErrVerify "verify: 파일이 너무 큼(<length>)",
// before the file is created); creating the file, mode 0666 less the umask, emptied when it
// exists (ErrWrite); the copy of at most limit + 1 bytes (ErrNetwork on a read or write
// failure); more than `limit` bytes (ErrVerify "verify: 파일이 너무 큼"); the checksum (ErrVerify
// "verify: sha256 이 다름(기대 <as given>, 받은 <computed>)"); closing the file (ErrWrite).
// Once created, the file is removed on every failure. Runs on the calling task; the transfer
// ends with the caller's context or the client's time-out (ErrNetwork).
base::Status DownloadLimit(const base::Context& ctx, const manifest::Client& client,
                           std::string_view url, std::string_view sha256, const std::string& path,
                           int64_t limit);

}  // namespace pelmora::apply
