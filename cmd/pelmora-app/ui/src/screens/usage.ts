import { h } from "../dom";
import type { Screen } from "../screen";
import { t } from "../texts";

export function usageScreen(): Screen {
  return {
    mount(root) {
      root.append(h("h1", {}, t("section.usage")));
    },
  };
}
