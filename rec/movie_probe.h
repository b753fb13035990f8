#pragma once

// Test-only: what ffprobe reads from a movie, whether ffmpeg decodes it cleanly, and how long a
// browser says it lasts.

#include <optional>
#include <string>
#include <vector>

namespace pelmora::rec {

struct MovieProbe {
  std::string codec;    // "h264"
  std::string profile;  // "High"
  std::string pix_fmt;  // "yuv420p"
  int width = 0;
  int height = 0;
  int frames = 0;        // frames decoded
  double duration = -1;  // the container's, in seconds
  double start_time = -1;
  double stream_duration = -1;
  std::vector<double> key_times;  // presentation times of the key frames, in seconds
  std::vector<double> times;      // presentation times of every packet, in seconds
};

// nullopt (with the reason in `error`) when ffprobe fails or answers something unexpected.
std::optional<MovieProbe> probeMovie(const std::string& path, std::string* error = nullptr);

// Decodes the whole movie with ffmpeg (`ffmpeg -v error -i <path> -f null -`); the text of
// anything ffmpeg reported, empty when clean.
std::string decodeErrors(const std::string& path);

// Copies the leading top-level boxes of an MP4 file that are whole to `to`, leaving out a box
// cut short (what a process killed while writing leaves at the end); the bytes copied.
int64_t copyWholeBoxes(const std::string& path, const std::string& to);

// The movie's duration as Chromium's <video> element reports it (headless), as text: a number,
// "Infinity" or "NaN", or "error <code>" when the browser cannot load it; nullopt (with the
// reason in `error`) when the browser gave no answer.
std::optional<std::string> browserDuration(const std::string& path, std::string* error = nullptr);

}  // namespace pelmora::rec
