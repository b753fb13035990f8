#pragma once

// Test-only: what ffprobe reads from a movie, and whether ffmpeg decodes it cleanly.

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
  double stream_duration = -1;
  std::vector<double> key_times;  // presentation times of the key frames, in seconds
  std::vector<double> times;      // presentation times of every packet, in seconds
};

// nullopt (with the reason in `error`) when ffprobe fails or answers something unexpected.
std::optional<MovieProbe> probeMovie(const std::string& path, std::string* error = nullptr);

// Decodes the whole movie with ffmpeg; the text of anything ffmpeg reported, empty when clean.
std::string decodeErrors(const std::string& path);

}  // namespace pelmora::rec
