import { h } from "../dom";
import type { Screen } from "../screen";
import { t } from "../texts";

export function computerScreen(): Screen {
  return {
    mount(root) {
      root.append(h("h1", {}, t("section.computer")));
    },
  };
}

// Shown alone while computer control still needs setting up.
export function setupScreen(): Screen {
  return {
    mount(root, ctx) {
      root.append(
        h("h1", {}, t("setup.title")),
        h("button", { type: "button", "data-testid": "setup-leave", onclick: () => ctx.leaveSetup() }, t("setup.leave")),
      );
    },
  };
}
