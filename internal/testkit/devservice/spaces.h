#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::testkit::devservice_detail {

// The service's side of the spaces screen beyond `space_state`: the windows and tabs of each
// card and their pictures. Thread-compatible: the service guards it with its lock.
class SpaceBook {
 public:
  // One page request (`space_tabs`, `space_pin`, `space_front`, `space_close`, `space_snap`,
  // `space_shot`, its whole text) for the cards of these ids and kinds ("browser" or
  // "computer"): the answer, or "" for a kind it does not answer.
  std::string Handle(std::string_view message, const std::map<std::string, std::string>& cards);

 private:
  struct Tab {
    std::string id, title, url;
    bool pinned = false;
  };
  struct Window {
    std::string id, title;
    std::vector<Tab> tabs;
  };
  std::vector<Window>& windowsOf(const std::string& id, const std::string& kind);
  std::string tabs(const std::string& id);

  std::map<std::string, std::vector<Window>> windows_;
};

}  // namespace pelmora::testkit::devservice_detail
