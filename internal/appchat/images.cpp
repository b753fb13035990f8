#include "internal/appchat/images.h"

#include <re2/re2.h>

#include <array>
#include <set>
#include <string_view>
#include <utility>

#include "internal/base/text.h"

namespace pelmora::appchat {

namespace {

constexpr size_t kPerPrompt = 10;
constexpr size_t kPerChat = 20;
constexpr int64_t kMaxSize = 62914560;  // 60 MiB
constexpr int64_t kMaxSide = 100000;
constexpr size_t kMaxView = 1200000;
constexpr std::array<std::string_view, 4> kViewTypes = {"image/jpeg", "image/png", "image/webp",
                                                        "image/gif"};

bool idOK(const std::string& id) {
  static const LazyRE2 kID = {"^img-([0-9]{1,3})$"};
  return RE2::FullMatch(id, *kID);
}

// Letters in either case, spelt out: matching case-insensitively would also let in the Kelvin
// sign and the long s, which lowering ASCII letters would then keep.
bool typeOK(const std::string& type) {
  static const LazyRE2 kType = {"^[A-Za-z0-9.+-]{1,40}/[A-Za-z0-9.+-]{1,60}$"};
  return RE2::FullMatch(type, *kType);
}

bool storedOK(const std::string& id) {
  static const LazyRE2 kStored = {"^[0-9a-f]{32}$"};
  return RE2::FullMatch(id, *kStored);
}

bool viewTypeOK(std::string_view mime) {
  for (std::string_view t : kViewTypes) {
    if (mime == t) return true;
  }
  return false;
}

}  // namespace

std::optional<CheckedImages> checkImages(std::vector<Attach> atts,
                                         const std::vector<std::string>& earlier) {
  CheckedImages out;
  if (atts.empty()) return out;
  if (atts.size() > kPerPrompt || atts.size() + earlier.size() > kPerChat) return std::nullopt;

  std::set<std::string, std::less<>> seen(earlier.begin(), earlier.end());
  for (const Attach& a : atts) {
    if (!idOK(a.ID) || !seen.insert(a.ID).second) return std::nullopt;
    if (!typeOK(a.Type) || a.Size < 0 || a.Size > kMaxSize) return std::nullopt;
    if (a.Width < 1 || a.Width > kMaxSide || a.Height < 1 || a.Height > kMaxSide) {
      return std::nullopt;
    }
    if (!viewTypeOK(a.View.Mime)) return std::nullopt;
    const std::string& data = a.View.Data.data;
    if (data.empty() || data.size() > kMaxView) return std::nullopt;
    if (sniff(data) != a.View.Mime) return std::nullopt;
  }

  for (Attach& a : atts) {
    AttachMeta meta{.ID = a.ID,
                    .Name = cleanAttachName(a.Name),
                    .Type = base::text::ToLowerASCII(a.Type),
                    .Size = a.Size,
                    .Width = a.Width,
                    .Height = a.Height};
    bool kept = false;
    if (a.Stored && storedOK(a.Stored->Original)) {
      kept = true;
      link::RunFile file{.ID = a.ID, .Original = a.Stored->Original};
      if (storedOK(a.Stored->Web) && a.Stored->Web != a.Stored->Original) {
        file.Web = a.Stored->Web;
      }
      out.Files.push_back(std::move(file));
    }
    out.Images.push_back(agent::Image{.ID = meta.ID,
                                      .Name = meta.Name,
                                      .Type = meta.Type,
                                      .Size = meta.Size,
                                      .Width = meta.Width,
                                      .Height = meta.Height,
                                      .Mime = std::move(a.View.Mime),
                                      .Data = std::move(a.View.Data.data),
                                      .Kept = kept});
    out.Metas.push_back(std::move(meta));
  }
  return out;
}

}  // namespace pelmora::appchat
