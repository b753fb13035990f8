// Settings: zoom, theme, the profile, the privacy switch and the referral code from the service,
// and this computer's disconnect and removal.

import { call } from "../bridge";
import { clear, h } from "../dom";
import { quickRelay, RelayError } from "../relay";
import type { Ctx, Screen, Theme } from "../screen";
import { t } from "../texts";
import { busy, button, card, field, fieldRow, note, segmented, switchRow } from "../ui";
import { dashboardButton, thisComputerCard } from "./computer";
import { account, accountPart } from "./usage";

const THEMES: readonly Theme[] = ["light", "dark", "system"];
// The refusals of a referral code that have a text of their own.
const REFERRAL_ERRORS = ["bad", "own", "used", "not_found"];

export function settingsScreen(): Screen {
  let ctx: Ctx;
  let shown = 0;
  const zoomValue = h("span", { class: "zoom-value", "data-testid": "zoom-value", "aria-live": "polite" });
  const zoomError = h("div", { class: "error", "data-testid": "zoom-error" });
  const themes = h("div", { "data-testid": "themes" });
  const profile = h("div", { "data-testid": "profile" });
  const privacy = h("div", { "data-testid": "privacy" });
  const privacyError = h("div", { class: "error", "data-testid": "privacy-error" });
  const referral = h("div", { "data-testid": "referral" });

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
    themes.append(
      segmented(
        t("settings.theme"),
        THEMES.map((theme) => ({ value: theme, text: t(`settings.theme.${theme}`), testid: `theme-${theme}` })),
        ctx.theme(),
        (theme) => {
          ctx.setTheme(theme);
          renderThemes();
          themes.querySelector<HTMLElement>(`[data-testid="theme-${theme}"]`)?.focus();
        },
      ),
    );
  }

  function renderPrivacy(): void {
    clear(privacy);
    const on = account.msg?.sendPreview === true;
    privacy.append(
      switchRow("send-preview", t("settings.preview"), on, (want, box) => {
        privacyError.textContent = "";
        void quickRelay.send({ t: "account_prefs", sendPreview: want }).then((ok) => {
          if (ok) return;
          box.checked = !want;
          privacyError.textContent = ctx.state().online ? t("error.general") : t("error.offline");
        });
      }),
      h("p", { class: "switch-about" }, t("settings.preview.about")),
    );
  }

  // The code of a person who invited this one, given once; the service says whether it took it.
  function renderReferral(): void {
    clear(referral);
    const r = account.msg?.referral;
    const applied = r && typeof r === "object" ? (r as Record<string, unknown>).applied : undefined;
    if (typeof applied === "string" && applied !== "") {
      referral.append(h("p", { "data-testid": "referral-applied" }, t("settings.referral.applied", { code: applied })));
      return;
    }
    const input = h("input", { type: "text", maxlength: 32, autocomplete: "off", "data-testid": "referral-input" });
    const out = h("div", { "data-testid": "referral-result" });
    const apply = button(t("settings.referral.apply"), { testid: "referral-apply" });
    const send = async (): Promise<void> => {
      const code = input.value.trim();
      clear(out);
      if (code === "") {
        out.append(note("error", t("settings.referral.error.bad")));
        return;
      }
      busy(apply, true, t("settings.referral.applying"));
      let m;
      try {
        m = await quickRelay.request({ t: "account_referral", input: code });
      } catch (e) {
        busy(apply, false);
        const text = !ctx.state().online ? t("error.offline") : e instanceof RelayError && e.message === "timeout" ? t("settings.referral.timeout") : t("error.general");
        out.append(note("error", text, undefined, () => void send()));
        return;
      }
      busy(apply, false);
      if (m.ok === true) {
        out.dataset.outcome = "ok";
        out.append(note("ok", t("settings.referral.done", { code: typeof m.code === "string" ? m.code : code })));
        return;
      }
      const code2 = typeof m.error === "string" && REFERRAL_ERRORS.includes(m.error) ? m.error : "general";
      out.dataset.outcome = code2;
      out.append(note("error", t(`settings.referral.error.${code2}`)));
    };
    apply.addEventListener("click", () => void send());
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.isComposing) void send();
    });
    referral.append(h("p", { class: "muted" }, t("settings.referral.about")), fieldRow(field(t("settings.referral.input"), input), apply), out);
  }

  return {
    mount(root, c) {
      ctx = c;
      showZoom(ctx.zoom());
      ctx.onZoom(showZoom);
      root.append(
        h("h1", {}, t("section.settings")),
        h("p", { class: "lead" }, t("settings.lead")),
        card(
          t("settings.zoom"),
          h(
            "div",
            { class: "row", role: "group", "aria-label": t("settings.zoom") },
            button("−", { testid: "zoom-out", onclick: () => void zoomBy(-1) }),
            zoomValue,
            button("+", { testid: "zoom-in", onclick: () => void zoomBy(1) }),
            // Resets to 100 %; named as what it does, so it is not read as a second figure.
            button(t("settings.zoom.reset"), { kind: "quiet", testid: "zoom-reset", onclick: () => void zoomBy(0) }),
          ),
          zoomError,
        ),
        card(t("settings.theme"), themes),
        card(t("settings.profile"), profile, dashboardButton("account-web", t("settings.profile.web"))),
        card(t("settings.privacy"), privacy, privacyError),
        card(t("settings.referral"), referral),
        thisComputerCard(),
      );
      // Buttons hold their accessible names in their text; "−" and "+" say more when read.
      root.querySelector('[data-testid="zoom-out"]')?.setAttribute("aria-label", t("settings.zoom.out"));
      root.querySelector('[data-testid="zoom-in"]')?.setAttribute("aria-label", t("settings.zoom.in"));
      renderThemes();
      renderPrivacy();
      renderReferral();
      account.subscribe(() => {
        accountPart(profile, "profile", "settings.profile.none");
        renderPrivacy();
        if (!referral.querySelector('[data-testid="referral-result"] .note')) renderReferral();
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
