// Settings: zoom, theme, the profile and the privacy switch from the service, and this
// computer's disconnect and removal.

import { call } from "../bridge";
import { clear, h } from "../dom";
import { quickRelay } from "../relay";
import type { Ctx, Screen, Theme } from "../screen";
import { t } from "../texts";
import { dashboardButton, thisComputerCard, toggle } from "./computer";
import { account, accountPart } from "./usage";

const THEMES: readonly Theme[] = ["light", "dark", "system"];

export function settingsScreen(): Screen {
  let ctx: Ctx;
  let shown = 0;
  const zoomValue = h("span", { class: "pc-zoom", "data-testid": "zoom-value" });
  const zoomError = h("div", { class: "error", "data-testid": "zoom-error" });
  const themes = h("div", { class: "pc-group", "data-testid": "themes" });
  const profile = h("div", { "data-testid": "profile" });
  const privacy = h("div", { "data-testid": "privacy" });
  const privacyError = h("div", { class: "error", "data-testid": "privacy-error" });

  function showZoom(z: number): void {
    shown = z;
    zoomValue.textContent = z > 0 ? `${Math.round(z * 100)} %` : "—";
  }

  // Only a number above zero is a zoom; anything else leaves the shown one.
  async function zoomBy(step: number): Promise<void> {
    zoomError.textContent = "";
    try {
      const z = await call("ZoomBy", step);
      if (typeof z === "number" && z > 0) showZoom(z);
    } catch {
      zoomError.textContent = t("error.general");
    }
  }

  function renderThemes(): void {
    clear(themes);
    for (const theme of THEMES) {
      themes.append(
        h("button", {
          type: "button",
          "data-testid": `theme-${theme}`,
          "aria-pressed": String(ctx.theme() === theme),
          onclick: () => {
            ctx.setTheme(theme);
            renderThemes();
          },
        }, t(`settings.theme.${theme}`)),
      );
    }
  }

  function renderPrivacy(): void {
    clear(privacy);
    const on = account.msg?.sendPreview === true;
    privacy.append(
      toggle("send-preview", t("settings.preview"), on, (want, box) => {
        privacyError.textContent = "";
        void quickRelay.send({ t: "account_prefs", sendPreview: want }).then((ok) => {
          if (ok) return;
          box.checked = !want;
          privacyError.textContent = t("error.general");
        });
      }),
      h("p", { class: "muted" }, t("settings.preview.about")),
    );
  }

  return {
    mount(root, c) {
      ctx = c;
      showZoom(ctx.zoom());
      ctx.onZoom(showZoom);
      root.append(
        h("h1", {}, t("section.settings")),
        h(
          "div",
          { class: "card" },
          h("h2", {}, t("settings.zoom")),
          h(
            "div",
            { class: "pc-group" },
            h("button", { type: "button", "data-testid": "zoom-out", onclick: () => void zoomBy(-1) }, "−"),
            zoomValue,
            h("button", { type: "button", "data-testid": "zoom-in", onclick: () => void zoomBy(1) }, "+"),
            h("button", { type: "button", "data-testid": "zoom-reset", onclick: () => void zoomBy(0) }, t("settings.zoom.reset")),
          ),
          zoomError,
        ),
        h("div", { class: "card" }, h("h2", {}, t("settings.theme")), themes),
        h("div", { class: "card" }, h("h2", {}, t("settings.profile")), profile, dashboardButton("account-web", t("settings.profile.web"))),
        h("div", { class: "card" }, h("h2", {}, t("settings.privacy")), privacy, privacyError),
        thisComputerCard(),
      );
      renderThemes();
      renderPrivacy();
      account.subscribe(() => {
        accountPart(profile, "profile", "settings.profile.none");
        renderPrivacy();
      });
      accountPart(profile, "profile", "settings.profile.none");
      void call("ZoomNow")
        .then((z) => {
          if (typeof z === "number" && z > 0 && shown === 0) showZoom(z);
        })
        .catch(() => {});
    },
    show() {
      renderThemes();
      void account.load();
    },
  };
}
